#include "engine/scan/walk.hpp"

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
  const Stamps* known = nullptr;
  std::size_t cut = 0;
};

// Examines one entry; small regular files are digested here unless their stamp vouches for them.
Classified classify(const TraversalEntry& e, const Trust& trust) {
  Classified c;
  const auto examined = std::chrono::system_clock::now();
  c.md = metadata(e.path);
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
      c.digest = signature(e.path, *c.md);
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

// Items examined ahead of the one being written, so the pool keeps reading while the database is written.
constexpr std::size_t kAhead = 1024;
// Regular files handed to one reader at a time.
constexpr std::size_t kRun = 16;

}  // namespace

std::expected<void, ScanError> walk(kw_base::sqlite::Connection& db, const fs::path& root, const fs::path& start,
                                    Counters& counters, bool& replayable, ScanProgress& progress,
                                    const Stamps* known) {
  auto root_md = metadata(root, true);
  if (!root_md) return std::unexpected(ScanError::io_error(root_md.error()));
  const std::uint64_t root_dev = root_md->dev;
  const std::string& root_text = root.native();
  const std::size_t cut = root_text.ends_with('/') ? root_text.size() : root_text.size() + 1;
  auto relative = [&](const std::string& p) { return p.size() > cut ? p.substr(cut) : std::string(); };
  const Trust trust{known, cut};
  IndexWriter writer(db, counters);
  auto skip = [&](std::string path, std::string_view code) -> std::expected<void, ScanError> {
    writer.push({IndexWrite::Kind::Skip, std::move(path), std::string(code), 0, {}, {}, {}, {}, {}});
    return {};
  };

  // Whether the walk takes a folder in (and so descends into it): decided as soon as it is examined, from the
  // same facts that decide below whether its row is written.
  auto takes_in = [&](const Slot& s) {
    return kw_base::utf8::valid(relative(s.entry.path)) && s.c.md && s.c.code.empty() && s.c.md->is_dir();
  };

  Readers* pool = Readers::get();
  Traversal traversal(start, start != root);
  // Jobs share ownership of the slots they fill and of the cancel flag, so a walk that ends early (cancelled, or
  // failed) can return at once: what is still running finishes on its own, quickly once it sees the flag.
  using SlotPtr = std::shared_ptr<Slot>;
  std::deque<SlotPtr> window;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  struct Cancel {
    std::atomic<bool>& flag;
    ~Cancel() { flag.store(true, std::memory_order_relaxed); }
  } stop_jobs{*cancel};
  bool exhausted = false;

  // Regular files go to READERS in runs of consecutive ones, so that a job is worth waking a reader for.
  std::vector<SlotPtr> run;
  auto submit = [&] {
    if (run.empty()) return;
    pool->submit([batch = std::move(run), pool, cancel, trust] {
      for (const SlotPtr& s : batch) {
        if (cancel->load(std::memory_order_relaxed)) {
          s->finish();
          continue;
        }
        s->c = classify(s->entry, trust);
        const auto& md = s->c.md;
        if (s->c.digest || s->c.kept || !md || !md->is_regular() || !s->c.code.empty() || !kw_base::utf8::valid(s->entry.path)) {
          s->finish();
          continue;
        }
        // A large file gets a reader of its own, so that several are digested at once.
        pool->submit([s, cancel] {
          const ChunkSink sink = [&](std::size_t n) {
            s->published.fetch_add(n, std::memory_order_release);
            s->tick();
            return !cancel->load(std::memory_order_relaxed);
          };
          s->c.digest = signature_with_chunks(s->entry.path, *s->c.md, sink);
          s->c.chunked = true;
          s->finish();
        });
      }
    });
    run.clear();
  };
  auto fill = [&] {
    if (window.size() > kAhead / 2) return;
    while (!exhausted && window.size() < kAhead) {
      auto item = traversal.next();
      if (!item) {
        exhausted = true;
        break;
      }
      SlotPtr s = window.emplace_back(std::make_shared<Slot>());
      if (auto* err = std::get_if<TraversalError>(&*item)) {
        s->error = std::move(*err);
        s->finish();
        continue;
      }
      s->entry = std::move(std::get<TraversalEntry>(*item));
      if (s->entry.type == EntryType::Regular && pool) {
        run.push_back(std::move(s));
        if (run.size() == kRun) submit();
        continue;
      }
      s->c = classify(s->entry, trust);
      s->finish();
      if (s->entry.type == EntryType::Dir && !takes_in(*s)) traversal.skip_descend();
    }
    submit();
  };

  // Writes one examined item, in traversal order, on this thread.
  auto apply = [&](Slot& s) -> std::expected<void, ScanError> {
    if (s.error) {
      const auto& err = *s.error;
      if (!err.path || *err.path == root_text) {
        std::optional<fs::path> where;
        if (err.path) where = fs::path(*err.path);
        return std::unexpected(ScanError::walk(err.io, where));
      }
      auto code = err.io ? source_code(err.io) : std::string_view("readFailed");
      return skip(kw_base::utf8::lossy(relative(*err.path)), code);
    }
    const std::string rel = relative(s.entry.path);
    Classified& c = s.c;
    if (!kw_base::utf8::valid(rel)) {
      replayable = false;
      return skip(quoted_form(rel), "invalidName");
    }
    if (!c.md) return skip(rel, source_code(c.md.error()));
    std::string_view code = c.code;
    if (code.empty() && (s.entry.type == EntryType::Dir) != c.md->is_dir()) code = "changed";
    if (!code.empty()) return skip(rel, code);
    const Metadata& md = *c.md;
    std::optional<Signature> sig;
    if (md.is_dir()) {
      if (md.dev != root_dev) {
        replayable = false;
        auto parent = metadata(fs::path(s.entry.path).parent_path(), true);
        if (!parent) return std::unexpected(ScanError::io_error(parent.error()));
        if (parent->dev != md.dev) writer.push({IndexWrite::Kind::Mount, rel, identity(md), 0, {}, {}, {}, {}, {}});
      }
    } else if (md.dev != root_dev || md.nlink != 1) {
      replayable = false;
    }
    if (c.kept) {
      writer.push({IndexWrite::Kind::Keep, rel, {}, 0, {}, {}, timestamp(md.accessed), {}, {}});
      return {};
    }
    if (!md.is_dir()) {
      std::expected<Signature, ScanError> d = std::unexpected(ScanError::cancelled());
      if (c.digest) {
        d = std::move(*c.digest);
        if (d && !c.chunked) {  // a small file: its bytes are reported now
          progress.bytes += d->size;
          if (!progress.report()) return std::unexpected(ScanError::cancelled());
        }
      } else {
        d = signature_with_progress(s.entry.path, md, progress);
      }
      if (!d) {
        if (d.error().kind == ScanError::Kind::Io) return skip(rel, source_code(d.error().io));
        if (d.error().kind == ScanError::Kind::Changed) return skip(rel, "changed");
        return std::unexpected(d.error());
      }
      counters.bytes += d->size;
      sig = std::move(*d);
    }
    writer.push({IndexWrite::Kind::Store, rel, {}, md.permissions(), timestamp(md.modified), timestamp(md.created),
                 timestamp(md.accessed), std::move(sig), std::move(c.stamp)});
    return {};
  };

  for (;;) {
    fill();
    if (window.empty()) break;
    const SlotPtr front = window.front();
    Slot& s = *front;
    ++progress.entries;
    if (!progress.report()) return std::unexpected(ScanError::cancelled());
    // Wait for the examination, reporting the chunks of a large file as they are digested.
    for (std::uint64_t reported = 0;;) {
      const std::uint32_t t = s.ticks.load(std::memory_order_acquire);
      const bool finished = s.done.load(std::memory_order_acquire);
      const std::uint64_t published = s.published.load(std::memory_order_acquire);
      while (reported < published) {
        const std::uint64_t step = std::min<std::uint64_t>(kProgressChunk, published - reported);
        reported += step;
        progress.bytes += step;
        if (!progress.report()) return std::unexpected(ScanError::cancelled());
      }
      if (finished) break;
      s.ticks.wait(t, std::memory_order_acquire);
    }
    auto r = apply(s);
    window.pop_front();
    if (!r) return r;
    if (writer.failed()) break;
  }
  auto written = writer.finish();
  progress.database += writer.database();
  return written;
}

}  // namespace kw_engine::scan
