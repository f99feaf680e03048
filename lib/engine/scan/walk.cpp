#include "engine/scan/walk.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <memory>

#include "base/identity.hpp"
#include "base/utf8.hpp"
#include "engine/scan/digest.hpp"
#include "engine/scan/metadata.hpp"
#include "engine/scan/stamps.hpp"
#include "engine/scan/writer.hpp"

namespace kw_engine::scan {
namespace fs = std::filesystem;
namespace {

// Files up to this size are digested while they are examined, on READERS.
constexpr std::uint64_t kSmallFile = 65536;
// Items examined ahead of the one being written, so the pool keeps reading while the database is written: enough
// that the other readers go on while one that lost its core holds up the item in front. The window is topped up
// once this many have been written.
constexpr std::size_t kAhead = 4096;
constexpr std::size_t kTopUp = 512;
// Regular files handed to one reader at a time.
constexpr std::size_t kRun = 16;

struct Classified {
  std::expected<Metadata, std::error_code> md = std::unexpected(std::error_code());
  std::string_view code;                                      // a skip code found on examination
  std::optional<std::expected<Signature, ScanError>> digest;  // digested during examination
  bool chunked = false;  // a large file digested on READERS: its bytes were reported chunk by chunk
  bool kept = false;     // its row's stamp vouches for it: not read, row kept as it is
  std::string stamp;     // to record with the row (empty: too fresh to vouch for anything later)
};

// What the walk trusts: the rows' stamps (absent: everything is read) and where relative paths begin.
struct Trust {
  std::shared_ptr<const Stamps> known;
  std::size_t cut = 0;
};

// Examines one entry; small regular files are digested here unless their stamp vouches for them.
Classified classify(const TraversalEntry& e, const Trust& trust, Env& env) {
  Classified c;
  const auto examined = env.now();
  c.md = e.folder ? metadata_at(e.folder->fd, e.name(), env) : metadata(e.path, false, env);
  if (!c.md) return c;
  if (c.md->is_symlink()) {
    c.code = "sourceLink";
  } else if (is_dataless(*c.md)) {
    c.code = "offlineFile";
  } else if (!c.md->is_regular() && !c.md->is_dir()) {
    c.code = "specialFile";
  } else {
    c.stamp = recordable_stamp(*c.md, examined);
    if (trust.known && e.path.size() > trust.cut &&
        trust.known->unchanged(std::string_view(e.path).substr(trust.cut), c.stamp)) {
      c.kept = true;
    } else if (e.type == EntryType::Regular && c.md->is_regular() && kw_base::utf8::valid(e.path) &&
               c.md->size <= kSmallFile) {
      c.digest = e.folder ? signature_at(e.folder->fd, e.name(), e.path, *c.md, env) : signature(e.path, *c.md, env);
    }
  }
  return c;
}

// One traversal item on its way from the traversal through READERS to the database, in traversal order.
struct Slot {
  std::optional<TraversalError> error;
  TraversalEntry entry;
  Classified c;
  std::atomic<std::uint64_t> published{0};  // bytes of a large file digested so far
  std::atomic<std::uint32_t> ticks{0};      // moves whenever `published` or `done` changes
  std::atomic<bool> done{false};

  void tick() {
    ticks.fetch_add(1, std::memory_order_release);
    ticks.notify_all();
  }
  void finish() {
    done.store(true, std::memory_order_release);
    tick();
  }
};

// Jobs share ownership of the slots they fill and of the cancel flag, so a walk that ends early (cancelled, or
// failed) can return at once: what is still running finishes on its own, quickly once it sees the flag.
using SlotPtr = std::shared_ptr<Slot>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Slots are made a block at a time: one allocation instead of one per entry. Each slot shares the ownership of
// its block.
constexpr std::size_t kBlock = 64;
struct SlotBlock {
  std::array<Slot, kBlock> slots;
};

// A regular file whose examination left its content unread: it gets a reader of its own.
bool needs_digest(const Slot& s) {
  const auto& md = s.c.md;
  return !s.c.digest && !s.c.kept && md && md->is_regular() && s.c.code.empty() && kw_base::utf8::valid(s.entry.path);
}

// Digests a large file on a reader of its own, publishing its progress chunk by chunk for the writing thread.
void digest_large(const SlotPtr& s, const CancelFlag& cancel, Env& env) {
  const ChunkSink sink = [&](std::size_t n) {
    s->published.fetch_add(n, std::memory_order_release);
    s->tick();
    return !cancel->load(std::memory_order_relaxed);
  };
  const TraversalEntry& e = s->entry;
  s->c.digest = e.folder ? signature_with_chunks_at(e.folder->fd, e.name(), e.path, *s->c.md, sink, env)
                         : signature_with_chunks(e.path, *s->c.md, sink, env);
  s->c.chunked = true;
  s->finish();
}

// Examines a run of regular files on a reader; the large ones go on to readers of their own, so that several
// are digested at once.
void examine_run(Readers* pool, const std::vector<SlotPtr>& run, const CancelFlag& cancel, const Trust& trust,
                 Env& env) {
  for (const SlotPtr& s : run) {
    if (cancel->load(std::memory_order_relaxed)) {
      s->finish();
      continue;
    }
    s->c = classify(s->entry, trust, env);
    if (!needs_digest(*s)) {
      s->finish();
      continue;
    }
    pool->submit([s, cancel, env = &env] { digest_large(s, cancel, *env); });
  }
}

class Walk {
 public:
  Walk(kw_base::sqlite::Connection& db, const fs::path& root, const fs::path& start, std::uint64_t root_dev,
       Counters& counters, bool& replayable, ScanProgress& progress, std::shared_ptr<const Stamps> known, Env& env)
      : root_text_(root.native()),
        cut_(root_text_.ends_with('/') ? root_text_.size() : root_text_.size() + 1),
        root_dev_(root_dev),
        trust_{std::move(known), cut_},
        writer_(db, counters),
        counters_(counters),
        replayable_(replayable),
        progress_(progress),
        env_(env),
        traversal_(start, start != root, 10, env) {}

  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() { cancel_->store(true, std::memory_order_relaxed); }

  // Writes every item in traversal order while READERS examine and digest those ahead of it.
  std::expected<void, ScanError> run() {
    for (;;) {
      fill();
      if (window_.empty()) break;
      const SlotPtr front = window_.front();
      ++progress_.entries;
      if (!progress_.report()) return std::unexpected(ScanError::cancelled());
      if (auto r = wait_for(*front); !r) return r;
      auto r = write(*front);
      window_.pop_front();
      if (!r) return r;
      if (writer_.failed()) break;
    }
    auto written = writer_.finish();
    progress_.database += writer_.database();
    return written;
  }

 private:
  std::string relative(const std::string& p) const { return std::string(relative_view(p)); }
  std::string_view relative_view(std::string_view p) const {
    return p.size() > cut_ ? p.substr(cut_) : p.substr(0, 0);
  }
  // The relative path made from the entry's own path, which the walk no longer needs: no copy.
  std::string take_relative(std::string& p) const {
    std::string rel = std::move(p);
    rel.erase(0, std::min(cut_, rel.size()));
    return rel;
  }

  // Whether the walk takes a folder in (and so descends into it): decided as soon as it is examined, from the
  // same facts that decide in `write` whether its row is written.
  bool takes_in(const Slot& s) const {
    return kw_base::utf8::valid(relative_view(s.entry.path)) && s.c.md && s.c.code.empty() && s.c.md->is_dir();
  }

  // Takes items from the traversal until kAhead are waiting (once kTopUp were written): regular files are
  // collected into runs for READERS, everything else is examined here at once.
  void fill() {
    if (window_.size() > kAhead - kTopUp) return;
    while (!exhausted_ && window_.size() < kAhead) {
      auto item = traversal_.next();
      if (!item) {
        exhausted_ = true;
        break;
      }
      SlotPtr s = window_.emplace_back(next_slot());
      if (auto* err = std::get_if<TraversalError>(&*item)) {
        s->error = std::move(*err);
        s->finish();
        continue;
      }
      s->entry = std::move(std::get<TraversalEntry>(*item));
      if (s->entry.type == EntryType::Regular && pool_) {
        run_.push_back(std::move(s));
        if (run_.size() == kRun) submit();
        continue;
      }
      s->c = classify(s->entry, trust_, env_);
      s->finish();
      if (s->entry.type == EntryType::Dir && !takes_in(*s)) traversal_.skip_descend();
    }
    submit();
  }

  SlotPtr next_slot() {
    if (!block_ || used_ == kBlock) {
      block_ = std::make_shared<SlotBlock>();
      used_ = 0;
    }
    return SlotPtr(block_, &block_->slots[used_++]);
  }

  // Hands the run of regular files collected so far to READERS.
  void submit() {
    if (run_.empty()) return;
    pool_->submit([run = std::move(run_), pool = pool_, cancel = cancel_, trust = trust_, env = &env_] {
      examine_run(pool, run, cancel, trust, *env);
    });
    run_.clear();
  }

  // Waits for the item's examination, reporting the chunks of a large file as they are digested.
  std::expected<void, ScanError> wait_for(Slot& s) {
    for (std::uint64_t reported = 0;;) {
      const std::uint32_t t = s.ticks.load(std::memory_order_acquire);
      const bool finished = s.done.load(std::memory_order_acquire);
      const std::uint64_t published = s.published.load(std::memory_order_acquire);
      while (reported < published) {
        const std::uint64_t step = std::min<std::uint64_t>(kProgressChunk, published - reported);
        reported += step;
        progress_.bytes += step;
        if (!progress_.report()) return std::unexpected(ScanError::cancelled());
      }
      if (finished) return {};
      s.ticks.wait(t, std::memory_order_acquire);
    }
  }

  std::expected<void, ScanError> skip(std::string path, std::string_view code) {
    writer_.push({IndexWrite::Kind::Skip, std::move(path), std::string(code), 0, {}, {}, {}, {}, {}});
    return {};
  }

  // Writes one examined item, in traversal order, on this thread: a skip, a row kept as it is, or a stored row.
  // The entry's path becomes the row's relative path once nothing else needs it.
  std::expected<void, ScanError> write(Slot& s) {
    if (s.error) return write_error(*s.error);
    const std::string_view rel = relative_view(s.entry.path);
    Classified& c = s.c;
    if (!kw_base::utf8::valid(rel)) {
      replayable_ = false;
      return skip(quoted_form(rel), "invalidName");
    }
    if (!c.md) return skip(std::string(rel), source_code(c.md.error()));
    std::string_view code = c.code;
    if (code.empty() && (s.entry.type == EntryType::Dir) != c.md->is_dir()) code = "changed";
    if (!code.empty()) return skip(std::string(rel), code);
    const Metadata& md = *c.md;
    if (auto r = note_volume(s, rel, md); !r) return r;
    if (c.kept) {
      writer_.push(
          {IndexWrite::Kind::Keep, take_relative(s.entry.path), {}, 0, {}, {}, timestamp(md.accessed), {}, {}});
      return {};
    }
    std::optional<Signature> sig;
    if (!md.is_dir()) {
      auto d = content(s, md);
      if (!d) {
        if (d.error().kind == ScanError::Kind::Io) return skip(std::string(rel), source_code(d.error().io));
        if (d.error().kind == ScanError::Kind::Changed) return skip(std::string(rel), "changed");
        return std::unexpected(d.error());
      }
      counters_.bytes += d->size;
      sig = std::move(*d);
    }
    writer_.push({IndexWrite::Kind::Store, take_relative(s.entry.path), {}, md.permissions(), timestamp(md.modified),
                  timestamp(md.created), timestamp(md.accessed), std::move(sig), std::move(c.stamp)});
    return {};
  }

  // A traversal error ends the walk when it concerns the root (or names nothing); elsewhere it skips the path.
  std::expected<void, ScanError> write_error(const TraversalError& err) {
    if (!err.path || *err.path == root_text_) {
      std::optional<fs::path> where;
      if (err.path) where = fs::path(*err.path);
      return std::unexpected(ScanError::walk(err.io, where));
    }
    auto code = err.io ? source_code(err.io) : std::string_view("readFailed");
    return skip(kw_base::utf8::lossy(relative(*err.path)), code);
  }

  // Entries on another volume than the root, and files with more than one link, are changes the journal may not
  // report; a folder that is the top of another volume is recorded as a mount.
  std::expected<void, ScanError> note_volume(const Slot& s, std::string_view rel, const Metadata& md) {
    if (md.is_dir()) {
      if (md.dev != root_dev_) {
        replayable_ = false;
        auto parent = metadata(fs::path(s.entry.path).parent_path(), true, env_);
        if (!parent) return std::unexpected(ScanError::io_error(parent.error()));
        if (parent->dev != md.dev)
          writer_.push({IndexWrite::Kind::Mount, std::string(rel), identity(md), 0, {}, {}, {}, {}, {}});
      }
    } else if (md.dev != root_dev_ || md.nlink != 1) {
      replayable_ = false;
    }
    return {};
  }

  // The file's digest: the one taken on READERS (a small file's bytes are reported now, a large file's were
  // reported while it was read), or read here with its progress.
  std::expected<Signature, ScanError> content(Slot& s, const Metadata& md) {
    Classified& c = s.c;
    if (!c.digest) return signature_with_progress(s.entry.path, md, progress_, env_);
    std::expected<Signature, ScanError> d = std::move(*c.digest);
    if (d && !c.chunked) {
      progress_.bytes += d->size;
      if (!progress_.report()) return std::unexpected(ScanError::cancelled());
    }
    return d;
  }

  const std::string root_text_;
  const std::size_t cut_;
  const std::uint64_t root_dev_;
  const Trust trust_;
  IndexWriter writer_;
  Counters& counters_;
  bool& replayable_;
  ScanProgress& progress_;
  Env& env_;
  Readers* const pool_ = Readers::get();
  Traversal traversal_;
  std::deque<SlotPtr> window_;
  std::vector<SlotPtr> run_;  // regular files collected for the next job on READERS
  std::shared_ptr<SlotBlock> block_;  // where the next slots are taken from
  std::size_t used_ = 0;
  const CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  bool exhausted_ = false;
};

}  // namespace

std::expected<void, ScanError> walk(kw_base::sqlite::Connection& db, const fs::path& root, const fs::path& start,
                                    Counters& counters, bool& replayable, ScanProgress& progress,
                                    std::shared_ptr<const Stamps> known, Env& env) {
  auto root_md = metadata(root, true, env);
  if (!root_md) return std::unexpected(ScanError::io_error(root_md.error()));
  Walk w(db, root, start, root_md->dev, counters, replayable, progress, std::move(known), env);
  return w.run();
}

}  // namespace kw_engine::scan
