#include "backup/pipeline/backup.hpp"

#include <map>
#include <set>

#include "backup/pipeline/flush.hpp"
#include "backup/pipeline/layout.hpp"
#include "backup/pipeline/manifest.hpp"
#include "backup/pipeline/preflight.hpp"
#include "backup/pipeline/publish.hpp"
#include "backup/pipeline/resume.hpp"
#include "engine/scan/digest.hpp"
#include "protocol/names.hpp"

namespace kw_backup::pipeline {

namespace sql = kw_base::sqlite;
namespace scan = kw_engine::scan;
using kw_storage::Share;
using kw_storage::TransferError;

namespace {

constexpr const char* kSourceMatches = R"(SELECT EXISTS(SELECT 1 FROM entries JOIN pending USING(path)
  WHERE operation = ?1 AND seen = 1 AND entries.digest IS pending.digest AND entries.mode IS pending.mode))";

constexpr const char* kUnchanged = R"(SELECT path, digest FROM entries WHERE dirty = 1 AND seen = 1
  AND NOT EXISTS (SELECT 1 FROM pending WHERE pending.path = entries.path) ORDER BY path)";

Result<bool> query_flag(sql::Connection& db, std::string_view query, std::string_view operation) {
  auto v = db.scalar(query, operation);
  if (!v) return fail(v.error());
  return v->value_or(0) != 0;
}

// A failure that skips the file: it changed, or reading it failed.
bool skips_file(const Error& e) {
  auto* s = std::get_if<kw_engine::ScanError>(&e.detail());
  return e.is(Error::Kind::Changed) || (e.is(Error::Kind::Scan) && s && s->kind == kw_engine::ScanError::Kind::Io);
}

// A failure the target gave for one path: its content is not what the index says, or it refused that path
// (too long, a name it cannot store, a stage that does not fit the local temporary space). Whether the target as
// a whole still answers is asked separately (`belongs_to_path`). A digest mismatch of uploaded bytes is not
// one: the wire or the target damaged data, and the run ends.
bool of_one_path(const Error& e) {
  auto* t = std::get_if<TransferError>(&e.detail());
  if (!e.is(Error::Kind::Transfer) || !t) return false;
  using K = TransferError::Kind;
  return t->is(K::Invalid) || t->is(K::Conflict) || t->is(K::Smb) || t->is(K::Io) || t->is(K::Remote);
}

// The target still holds the task's destination and answers on this connection: a failure that just happened
// belonged to one path, not to the target (a lost connection, the target's folder gone).
Result<bool> belongs_to_path(Share& share, const Task& task, const Error& e) {
  if (!of_one_path(e)) return false;
  return share.dir(task.destination, false).has_value();
}

// After a failure of one path: its operation is settled (published when its move did happen after all, else
// reset and queued again) and the path is skipped for this run under the failure's code. Returns whether the
// operation ended published instead.
Result<bool> give_up(sql::Connection& db, const Task& task, Share& share, const Entry& e, const Error& failure) {
  auto intent = query_flag(db, "SELECT state = 'intent' FROM pending WHERE operation = ?1", e.operation);
  if (!intent) return fail(intent.error());
  if (*intent && e.digest) {
    auto moved = settle(db, share, task, e);
    if (!moved) return fail(moved.error());
    if (*moved) return true;
  } else if (auto r = reset_stage(db, share, task, e.operation); !r) {
    return fail(r.error());
  }
  if (auto r = skip_target(db, e.path, failure.code()); !r) return fail(r.error());
  return false;
}

// Entries a target that stages in batches receives in the batched pre-pass (and whose stage that pass already
// wrote).
bool small_changed(const Share& share, const Entry& e) {
  return share.capabilities().batched_stage && e.digest && e.content_changed() && e.size <= kSmallFile;
}

// A target that resumes stages keeps the stage of an operation that the resume queued again; when the rebuild of
// the queue is about to drop such a row (its file changed since), nothing else would ever remove that stage.
constexpr const char* kDropped = R"(SELECT operation FROM pending WHERE NOT EXISTS (
  SELECT 1 FROM entries WHERE entries.path = pending.path AND seen = 1
  AND entries.digest IS pending.digest AND entries.mode IS pending.mode))";

Result<void> discard_dropped_stages(sql::Connection& db, const Task& task, Share& share) {
  std::vector<std::string> dropped;
  {
    auto q = db.prepare(kDropped);
    if (!q) return fail(q.error());
    auto read = sql::collect(*q, [](const sql::Stmt& row) { return row.text(0); });
    if (!read) return fail(read.error());
    dropped = std::move(*read);
  }
  for (const auto& operation : dropped) {
    if (auto r = share.discard_stage(stage_path(task.id, operation)); !r) return fail(r.error());
  }
  return {};
}

// Changed entries whose content and mode equal their current version: the target must still hold them.
Result<void> check_unchanged(sql::Connection& db, const Task& task, Share& share, Reporter& reporter) {
  struct Row {
    std::string path;
    std::optional<Digest> digest;
  };
  std::vector<Row> rows;
  {
    auto q = db.prepare(kUnchanged);
    if (!q) return fail(q.error());
    auto read = sql::collect(*q, [](const sql::Stmt& row) -> Result<Row> {
      auto digest = digest_column(row, 1);
      if (!digest) return fail(digest.error());
      return Row{row.text(0), *digest};
    });
    if (!read) return fail(read.error());
    rows = std::move(*read);
  }
  Progress& p = reporter.progress();
  for (const auto& row : rows) {
    const std::string current = task.destination + "/" + kw_protocol::portable(row.path);
    // A stored copy that differs, or a path the target refuses, skips this entry alone; it stays dirty and is
    // checked again by the next run. The stored copy is left as it is.
    std::optional<Error> failure;
    if (row.digest) {
      auto there = share.digest_with_progress(current, reporter.transfer(true));
      p.file_bytes = 0;
      p.file_size = 0;
      if (!there) {
        failure = reporter.failure(there.error());
      } else if (!*there || !kw_base::blake3::equal(**there, *row.digest)) {
        if (auto r = skip_target(db, row.path, Error(TransferError::conflict()).code()); !r) return r;
      } else {
        p.checked_files += 1;
      }
    } else if (auto r = share.dir(current, true); !r) {
      failure = Error(r.error());
    }
    if (failure) {
      auto own = belongs_to_path(share, task, *failure);
      if (!own) return fail(own.error());
      if (!*own) return fail(*failure);
      if (auto r = skip_target(db, row.path, failure->code()); !r) return r;
    }
    if (auto r = reporter.report(); !r) return r;
  }
  return {};
}

// The pre-pass of a target that stages in batches: small changed files are read whole and staged together.
// Returns the entries left for one-by-one publishing.
Result<std::vector<Entry>> stage_small(sql::Connection& db, const Task& task, Share& share, Reporter& reporter,
                                       std::vector<Entry> rows) {
  if (auto r = reporter.report(Phase::Upload); !r) return fail(r.error());
  if (auto r = begin_uploads(db, rows); !r) return fail(r.error());
  std::vector<Entry> left;
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> contents;
  for (auto& e : rows) {
    if (!small_changed(share, e)) {
      left.push_back(std::move(e));
      continue;
    }
    auto content = read_small(db, task, e);
    if (!content) {
      // A stage kept from an interrupted run would otherwise stay on the server for good.
      if (skips_file(content.error())) {
        if (auto r = reset_stage(db, share, task, e.operation); !r) return fail(r.error());
      }
      if (auto r = skip_local(db, e, content.error()); !r) return fail(r.error());
      reporter.progress().done += 1;
      continue;
    }
    paths.push_back(stage_path(task.id, e.operation));
    contents.push_back(std::move(*content));
    left.push_back(std::move(e));
  }
  if (contents.empty()) return left;
  std::vector<kw_storage::StageItem> items;
  for (std::size_t i = 0; i < contents.size(); ++i) items.push_back({paths[i], contents[i]});
  if (auto r = share.stage_batch(items); !r) return fail(r.error());
  return left;
}

// Whether a queued row lies inside a folder this run skipped.
Result<bool> in_skipped_folder(sql::Connection& db, const Entry& e) {
  return query_flag(db, "SELECT seen = 2 FROM entries JOIN pending USING(path) WHERE operation = ?1", e.operation);
}

// After one operation of a batch failed: a failure of its path alone, or a local file that changed or cannot be
// read, settles the operation and skips the path, and the batch goes on; any other failure is returned and ends
// the run.
Result<void> settle_failure(sql::Connection& db, const Task& task, Share& share, const Entry& e,
                            const Error& failure, bool& folder_skipped) {
  if (!skips_file(failure)) {
    auto own = belongs_to_path(share, task, failure);
    if (!own) return fail(own.error());
    if (*own) {
      auto moved = give_up(db, task, share, e, failure);
      if (!moved) return fail(moved.error());
      if (!*moved && !e.digest) folder_skipped = true;
      return {};
    }
  }
  const bool resumes = share.capabilities().ranged_resume;
  auto staging = query_flag(db, "SELECT state = 'staging' FROM pending WHERE operation = ?1", e.operation);
  if (!staging) return fail(staging.error());
  // A target that resumes stages keeps one for the next attempt unless the file is skipped; a stage kept from
  // an interrupted run goes with a skipped file too, even one that failed before its row left "queued".
  auto queued = query_flag(db, "SELECT state = 'queued' FROM pending WHERE operation = ?1", e.operation);
  if (!queued) return fail(queued.error());
  if ((*staging && !resumes) || (resumes && skips_file(failure) && (*staging || *queued))) {
    if (auto r = reset_stage(db, share, task, e.operation); !r) return r;
  }
  if (auto r = skip_local(db, e, failure); !r) return r;
  if (!e.digest) folder_skipped = true;
  return {};
}

// Files up to this size go to the target many at a time; a larger one goes alone, with a progress report before
// its upload and after its move, so that a pause or a stop asked for during a batch of large files waits for one
// file, not for the whole batch.
constexpr std::uint64_t kTogether = std::uint64_t{1} << 20;

// A batch call answers a leading part of what it was asked, at least one item: an empty answer would never end,
// and a longer one would give the answer of nothing asked to the next file (published without being moved).
bool answers_part(std::size_t answered, std::size_t asked) { return answered >= 1 && answered <= asked; }

// How many of the next `count` files (their sizes by `size_of`) go in one batch call: a run of small ones, or one
// large one.
template <class SizeOf>
std::size_t together(std::size_t count, SizeOf size_of) {
  if (count == 0 || size_of(0) > kTogether) return 1;
  std::size_t n = 1;
  while (n < count && size_of(n) <= kTogether) ++n;
  return n;
}

// Every upload of the batch is staged before the first is checked or published, the small ones in one batch call, so a
// target that keeps requests in flight sends them together; and where fresh writes settle, by the time the
// publishes read their stages back the server names them exactly, after one wait instead of one per file. The
// batch's uploads enter "staging" together after the first progress report, as in the publishing loop. An
// operation whose staging failed is settled here and leaves `left`; the stages written are returned by operation
// (those the batched pre-pass wrote are only checked and opened). Files inside a folder already skipped are left
// for the publishing loop to drop.
Result<std::map<std::string, Stage>> stage_ahead(sql::Connection& db, const Task& task, Share& share,
                                                 Reporter& reporter, std::vector<Entry>& left, bool& begun,
                                                 bool& folder_skipped) {
  std::map<std::string, Stage> written;
  std::set<std::string> settled;
  Progress& p = reporter.progress();
  auto settle = [&](const Entry& e, const Error& failure) -> Result<void> {
    if (auto r = settle_failure(db, task, share, e, failure, folder_skipped); !r) return r;
    settled.insert(e.operation);
    p.done += 1;
    return {};
  };
  struct Opened {
    const Entry* entry;
    Stage stage;
  };
  std::vector<Opened> opened;
  for (const auto& e : left) {
    auto inside = folder_skipped ? in_skipped_folder(db, e) : Result<bool>(false);
    if (!inside) return fail(inside.error());
    if (!uploads_content(e) || *inside) continue;
    if (auto r = reporter.report(Phase::Upload); !r) return fail(r.error());
    if (!begun) {
      if (auto r = begin_uploads(db, left); !r) return fail(r.error());
      begun = true;
    }
    auto stage = open_stage(task, e);
    if (!stage) {
      if (auto r = settle(e, stage.error()); !r) return fail(r.error());
    } else if (small_changed(share, e)) {
      written.emplace(e.operation, std::move(*stage));
    } else {
      opened.push_back({&e, std::move(*stage)});
    }
  }
  std::vector<std::string> paths;
  std::vector<kw_storage::Source> sources;
  std::vector<kw_storage::StageUpload> uploads;
  paths.reserve(opened.size());
  sources.reserve(opened.size());
  uploads.reserve(opened.size());
  for (auto& o : opened) {
    paths.push_back(stage_path(task.id, o.entry->operation));
    sources.push_back(stage_source(*o.entry, o.stage));
    uploads.push_back({paths.back(), sources.back(), *o.entry->digest});
  }
  std::size_t at = 0;
  while (at < uploads.size()) {
    const std::size_t n = together(opened.size() - at, [&](std::size_t k) { return opened[at + k].entry->size; });
    if (n == 1 && opened[at].entry->size > kTogether) {
      if (auto r = reporter.report(Phase::Upload); !r) return fail(r.error());
    }
    auto sent = share.stage_many(std::span(uploads).subspan(at, n), reporter.transfer());
    p.file_bytes = 0;
    p.file_size = 0;
    if (!answers_part(sent.size(), n)) return fail(Error::Kind::Invalid);
    // The reads are recorded in one commit (nothing on the target depends on them, and the batch's "intent" is
    // synced after it); the failures are judged and settled after it, each in its own.
    std::vector<Result<void>> finished;
    auto recorded = commit_unsynced(db, [&]() -> Result<void> {
      for (std::size_t k = 0; k < sent.size(); ++k) {
        Opened& o = opened[at + k];
        finished.push_back(record_stage_read(db, *o.entry, o.stage));
      }
      return {};
    });
    if (!recorded) return fail(recorded.error());
    for (std::size_t k = 0; k < finished.size(); ++k) {
      Opened& o = opened[at++];
      auto done = finished[k] ? judge_upload(task, *o.entry, reporter, sent[k]) : finished[k];
      if (!done) {
        if (auto r = settle(*o.entry, done.error()); !r) return fail(r.error());
        continue;
      }
      written.emplace(o.entry->operation, std::move(o.stage));
    }
  }
  std::erase_if(left, [&](const Entry& e) { return settled.contains(e.operation); });
  return written;
}

// What the destinations of the staged new paths hold now, looked at together, by operation. The looks stop at the
// first that fails: a lost connection would fail every one after it (on a kind without batch forms, each its own
// attempt to reach the target) before the run ends at the first; the paths not looked at are looked at one by
// one when checked, should the run go on.
Result<std::map<std::string, kw_storage::Result<std::optional<Digest>>>> look_at_destinations(
    Share& share, const std::vector<const Entry*>& checking) {
  std::vector<const Entry*> looking;
  std::vector<std::string> paths;
  for (const auto* e : checking) {
    if (!new_on_target(*e)) continue;
    looking.push_back(e);
    paths.push_back(e->current);
  }
  std::map<std::string, kw_storage::Result<std::optional<Digest>>> found;
  std::size_t at = 0;
  while (at < paths.size()) {
    auto seen = share.digest_many(std::span(paths).subspan(at));
    if (!answers_part(seen.size(), paths.size() - at)) return fail(Error::Kind::Invalid);
    for (auto& one : seen) {
      const bool failed = !one;
      found.emplace(looking[at++]->operation, std::move(one));
      if (failed) return found;
    }
  }
  return found;
}

// The checked uploads of a batch, in "intent" already, moved into place together; each move's failure is
// settled on its own and the others go on. The moves made enter "published" in one commit.
Result<void> move_all(sql::Connection& db, const Task& task, Share& share, Reporter& reporter,
                      const std::vector<const Entry*>& ready, bool& folder_skipped) {
  Progress& p = reporter.progress();
  std::vector<std::string> stages;
  std::vector<kw_storage::Move> moves;
  stages.reserve(ready.size());
  moves.reserve(ready.size());
  for (const auto* e : ready) {
    stages.push_back(stage_path(task.id, e->operation));
    moves.push_back({stages.back(), e->current, *e->digest, e->previous});
  }
  std::vector<std::string> moved;
  std::size_t at = 0;
  while (at < moves.size()) {
    const std::size_t n = together(moves.size() - at, [&](std::size_t k) { return ready[at + k]->size; });
    auto done = share.publish_many(std::span(moves).subspan(at, n), reporter.transfer());
    p.file_bytes = 0;
    p.file_size = 0;
    if (!answers_part(done.size(), n)) return fail(Error::Kind::Invalid);
    for (const auto& one : done) {
      const Entry& e = *ready[at++];
      if (!one) {
        if (auto r = settle_failure(db, task, share, e, reporter.failure(one.error()), folder_skipped); !r) return r;
      } else {
        // A stop asked for here leaves the batch's moves in "intent": the next run verifies and records them.
        if (auto r = reporter.report(Phase::Published); !r) return r;
        moved.push_back(e.operation);
      }
      p.done += 1;
    }
  }
  return end_moves(db, moved);
}

// One batch of queued operations: every upload staged first (stage_ahead), then folders and unchanged contents
// finished in path order, then the staged uploads checked, then the checked uploads moved into place together
// after one commit of their "intent" (so a folder exists before the files inside it move). A local file that
// changed or cannot be read is skipped and the batch goes on; any other failure ends the run.
Result<void> upload(sql::Connection& db, const Task& task, Share& share, Reporter& reporter, bool& folder_skipped) {
  auto rows = batch(db, task, kQueued);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(Error::Kind::Database);
  Progress& p = reporter.progress();
  std::vector<Entry> left = std::move(*rows);
  const kw_storage::Capabilities can = share.capabilities();
  // The batch's uploads enter "staging" together, after its first progress report: a stop asked for there leaves
  // the whole batch queued. The batched pre-pass and the staging pass do it themselves.
  bool begun = can.batched_stage;
  if (can.batched_stage) {
    auto rest = stage_small(db, task, share, reporter, std::move(left));
    if (!rest) return fail(rest.error());
    left = std::move(*rest);
  }
  std::vector<const Entry*> ready;
  // The stages written ahead, by operation: filled once the folders are done.
  std::map<std::string, Stage> ahead;
  // An operation inside a folder this run skipped is dropped, with its stage where one may be there.
  auto dropped = [&](const Entry& e) -> Result<bool> {
    if (!folder_skipped) return false;
    auto inside = in_skipped_folder(db, e);
    if (!inside) return fail(inside.error());
    if (!*inside) return false;
    // Where stages are resumed any queued row may hold one: the batch's, or one kept from an interrupted run. A
    // stage written ahead of its publish (or by the batched pre-pass) goes as well.
    if (can.ranged_resume || ahead.contains(e.operation) || small_changed(share, e)) {
      if (auto r = reset_stage(db, share, task, e.operation); !r) return fail(r.error());
    }
    if (auto r = db.run("DELETE FROM pending WHERE operation = ?1", e.operation); !r) return fail(r.error());
    p.done += 1;
    return true;
  };
  auto settled = [&](const Entry& e, const Result<void>& done) -> Result<void> {
    p.file_bytes = 0;
    p.file_size = 0;
    if (!done) {
      if (auto r = settle_failure(db, task, share, e, done.error(), folder_skipped); !r) return r;
    } else if (uploads_content(e)) {
      ready.push_back(&e);
      return {};
    }
    p.done += 1;
    return {};
  };
  // Folders and unchanged contents first, in path order: a folder that fails takes the files below it out of the
  // batch before any of them is sent, and the destinations of the staged files are looked at once their folders
  // exist.
  for (const auto& e : left) {
    if (uploads_content(e)) continue;
    auto drop = dropped(e);
    if (!drop) return fail(drop.error());
    if (*drop) continue;
    if (auto r = reporter.report(Phase::Upload); !r) return r;
    if (!begun) {
      if (auto r = begin_uploads(db, left); !r) return r;
      begun = true;
    }
    if (auto r = settled(e, publish(db, task, share, e, reporter, false)); !r) return r;
  }
  // `left` loses the operations whose staging failed here; nothing points into it before.
  auto written = stage_ahead(db, task, share, reporter, left, begun, folder_skipped);
  if (!written) return fail(written.error());
  ahead = std::move(*written);
  std::vector<const Entry*> staged;
  for (const auto& e : left) {
    if (!uploads_content(e)) continue;
    auto drop = dropped(e);
    if (!drop) return fail(drop.error());
    if (*drop) continue;
    // Every upload still here was staged ahead: stage_ahead settles and removes the others.
    if (!ahead.contains(e.operation)) return fail(Error::Kind::Database);
    staged.push_back(&e);
  }
  auto looked = look_at_destinations(share, staged);
  if (!looked) return fail(looked.error());
  for (const auto* e : staged) {
    const auto there = looked->find(e->operation);
    auto done = check_stage(task, share, *e, reporter, ahead.at(e->operation),
                            there != looked->end() ? &there->second : nullptr);
    if (auto r = settled(*e, done); !r) return r;
  }
  // The uploads checked enter "intent" together, in one synced commit, then move into place together.
  if (!ready.empty()) {
    if (auto r = begin_moves(db, ready); !r) return r;
    if (auto r = move_all(db, task, share, reporter, ready, folder_skipped); !r) return r;
  }
  return flush(db, task, share, reporter);
}

}  // namespace

Result<void> layout(sql::Connection& db, const Task& task, Share& share) {
  auto stored = db.scalar("SELECT EXISTS(SELECT 1 FROM versions)");
  if (!stored) return fail(stored.error());
  const std::string hidden = ".kelpwick/" + task.id;
  if (stored->value_or(0) != 0) {
    if (auto r = share.dir(task.destination, false); !r) return fail(r.error());
    if (auto r = share.dir(manifests_folder(task.id), false); !r) return fail(r.error());
    return {};
  }
  const auto slash = task.destination.rfind('/');
  if (slash == std::string::npos) return fail(Error::Kind::Invalid);
  // In this order: each folder's parent exists before it is made.
  const std::string folders[] = {"data", task.destination.substr(0, slash), task.destination, ".kelpwick", hidden,
                                 manifests_folder(task.id), hidden + "/temporary", hidden + "/versions"};
  for (const auto& f : folders) {
    if (auto r = share.dir(f, true); !r) return fail(r.error());
  }
  return {};
}

Result<void> reconcile(sql::Connection& db, const Task& task, Share& share, Reporter& reporter) {
  auto published = batch(db, task, kPublished);
  if (!published) return fail(published.error());
  for (const auto& e : *published) {
    if (auto r = reporter.report(); !r) return r;
    if (auto r = verify_current(share, e); !r) {
      // The target no longer holds what this operation published: queued again, the upload judges it.
      auto own = belongs_to_path(share, task, r.error());
      if (!own) return fail(own.error());
      if (!*own) return r;
      if (auto reset = reset_stage(db, share, task, e.operation); !reset) return reset;
    }
  }
  if (auto r = flush(db, task, share, reporter); !r) return r;

  reporter.progress().phase = Phase::Checking;
  const bool resumes = share.capabilities().ranged_resume;
  for (auto state : {kStaging, kIntent}) {
    auto rows = batch(db, task, state);
    if (!rows) return fail(rows.error());
    for (const auto& e : *rows) {
      if (auto r = reporter.report(); !r) return r;
      if (state == kStaging) {
        if (resumes) {
          // The target resumes a stage whose bytes still match the source; only then is it worth keeping.
          auto same = query_flag(db, kSourceMatches, e.operation);
          if (!same) return fail(same.error());
          if (*same) {
            if (auto r = phase(db, e.operation, kQueued); !r) return r;
            continue;
          }
        }
        if (auto r = reset_stage(db, share, task, e.operation); !r) return r;
        continue;
      }
      auto settled = settle(db, share, task, e);
      if (settled) continue;
      // A folder the target cannot make, or a copy that is not what the row published: queued again, so the
      // upload skips the path for this run instead of every run stopping here.
      auto own = belongs_to_path(share, task, settled.error());
      if (!own) return fail(own.error());
      if (!*own) return fail(settled.error());
      if (auto r = reset_stage(db, share, task, e.operation); !r) return r;
    }
  }
  return flush(db, task, share, reporter);
}

Result<std::vector<std::uint8_t>> read_small(sql::Connection& db, const Task& task, const Entry& entry) {
  auto m1 = validate_local(task.source, entry);
  if (!m1) return fail(m1.error());
  auto file = open_local(task.source, entry, *m1);
  if (!file) return fail(file.error());
  std::vector<std::uint8_t> content(static_cast<std::size_t>(entry.size) + 1);
  auto n = file->read_full(content);
  if (!n) return fail(local_io(n.error()));
  content.resize(*n);
  auto after = scan::metadata(file->fd());
  if (!after) return fail(local_io(after.error()));
  if (auto r = scan::record_read(db, kw_protocol::portable(entry.path), *m1, *after); !r) return fail(r.error());
  if (!entry.digest || !kw_base::blake3::equal(kw_base::blake3::hash(content), *entry.digest)) {
    return fail(Error::Kind::Changed);
  }
  return content;
}

Result<void> backup(sql::Connection& db, const Task& task, Share& share, Progress& progress, const Hook& hook,
                    const ResolveRemovals& resolve_removals) {
  Reporter reporter(progress, hook);
  if (auto r = layout(db, task, share); !r) return r;
  if (auto r = reporter.report(); !r) return r;
  if (resolve_removals)
    if (auto r = resolve_removals(); !r) return r;
  // Operations the last run left published or in intent become versions now, after this run's name checks
  // saw the index without them: checked again, a path whose type or name clashes with one of them is skipped
  // here instead of failing the enqueue (or the publish) with "conflict".
  auto resumed = db.scalar("SELECT EXISTS(SELECT 1 FROM pending WHERE state IN ('intent', 'published'))");
  if (!resumed) return fail(resumed.error());
  if (auto r = reconcile(db, task, share, reporter); !r) return r;
  if (resumed->value_or(0) != 0) {
    if (auto r = preflight(db, [&] { return reporter.report(); }); !r) return r;
  }

  if (share.capabilities().ranged_resume) {
    if (auto r = discard_dropped_stages(db, task, share); !r) return r;
  }
  auto count = enqueue(db);
  if (!count) return fail(count.error());
  if (auto r = reporter.report(Phase::Checking); !r) return r;
  if (auto r = check_unchanged(db, task, share, reporter); !r) return r;

  // `done` counts this loop's operations; a resumed cleanup batch may have counted its removals in it.
  progress.done = 0;
  progress.total = *count;
  bool folder_skipped = false;
  while (progress.done < progress.total) {
    if (auto r = upload(db, task, share, reporter, folder_skipped); !r) return r;
  }
  if (auto r = db.run("UPDATE entries SET dirty = 0 WHERE dirty = 1 AND seen = 1"); !r) return fail(r.error());
  return {};
}

}  // namespace kw_backup::pipeline
