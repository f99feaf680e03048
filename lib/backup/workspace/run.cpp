#include <ctime>
#include <optional>

#include "backup/cleanup/cleanup.hpp"
#include "backup/pipeline/backup.hpp"
#include "backup/pipeline/preflight.hpp"
#include "backup/pipeline/tables.hpp"
#include "backup/workspace.hpp"
#include "engine/scan/driver.hpp"
#include "storage/share/share.hpp"

namespace kw_backup {

namespace sql = kw_base::sqlite;

namespace {

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

constexpr const char* kIssueTables = R"(
  CREATE TABLE IF NOT EXISTS skipped(path TEXT PRIMARY KEY, code TEXT NOT NULL) WITHOUT ROWID;
  CREATE TABLE IF NOT EXISTS run_issues(
    run INTEGER, path TEXT, code TEXT, PRIMARY KEY(run, path)
  ) WITHOUT ROWID;
)";

}  // namespace

Result<void> Target::validate_policy(const kw_engine::retention::Retention& retention) const {
  if (retention.keeps_everything() || cleanup) return {};
  return fail(kw_storage::TransferError::unsupported());
}

Result<IssueReport> save_issues(sql::Connection& index, std::int64_t run) {
  auto q = index.prepare("SELECT count(*), coalesce(max(code = 'sourceDenied'), 0) FROM skipped");
  if (!q) return fail(q.error());
  auto row = q->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(Error::Kind::Database);
  const auto count = static_cast<std::uint64_t>(q->i64(0));
  const bool denied = q->i64(1) != 0;
  if (count == 0) return IssueReport{run, 0, false};
  auto previous = index.scalar("SELECT max(run) FROM run_issues");
  if (!previous) return fail(previous.error());
  if (*previous) {
    auto same = index.scalar(R"(SELECT (SELECT count(*) FROM run_issues WHERE run = ?1) = ?2 AND NOT EXISTS (
        SELECT 1 FROM skipped LEFT JOIN run_issues ON run = ?1 AND run_issues.path = skipped.path
        WHERE skipped.code IS NOT run_issues.code))",
                             **previous, static_cast<std::int64_t>(count));
    if (!same) return fail(same.error());
    if (same->value_or(0) != 0) return IssueReport{**previous, count, denied};
  }
  if (auto ins = index.run("INSERT INTO run_issues SELECT ?1, path, code FROM skipped", run); !ins) {
    return fail(ins.error());
  }
  return IssueReport{run, count, denied};
}

namespace {

// The run row as it was inserted, and the due time a scheduled run claimed.
struct Started {
  std::int64_t run_id = 0;
  std::optional<std::int64_t> scheduled_at;
};

// What the steps of a run build up: the progress they report, and what the finish closes and records.
struct RunState {
  explicit RunState(const ProgressHook& h) : hook(h) {}

  const ProgressHook& hook;
  Progress progress;
  bool scanned = false;
  std::optional<sql::Connection> index;
  std::optional<kw_storage::Share> share;

  Result<void> report() { return hook ? hook(progress) : Result<void>{}; }
};

// Claims the slot of a scheduled run, closes runs of the task that were cut off and inserts the run row, all in
// one transaction: two schedulers never both run the same slot.
Result<Started> start_run(sql::Connection& db, const Task& t, const Trigger& trigger) {
  Started run;
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  const std::int64_t started = now();
  if (const auto* s = std::get_if<Trigger::Scheduled>(&trigger.value)) {
    if (t.next_at != s->due || s->due > started) return fail(Error::Kind::Invalid);
    auto next = t.schedule.next(started, s->due, true);
    if (!next) return fail(next.error());
    auto claim = db.run("UPDATE tasks SET next_at = ?3 WHERE id = ?1 AND next_at = ?2 AND removed = 0", t.id,
                        s->due, *next);
    if (!claim) return fail(claim.error());
    if (db.changes() != 1) return fail(Error::Kind::Invalid);
    run.scheduled_at = s->due;
  }
  auto close = db.run(R"(UPDATE runs SET finished = unixepoch(), error = 'interrupted'
      WHERE task = ?1 AND finished IS NULL)", t.id);
  if (!close) return fail(close.error());
  auto insert = db.run("INSERT INTO runs(task, name, started, scheduled_at, retention) VALUES (?1, ?2, ?3, ?4, ?5)",
                       t.id, t.name, started, run.scheduled_at, kw_engine::retention::text(t.retention));
  if (!insert) return fail(insert.error());
  run.run_id = db.last_insert_rowid();
  if (auto c = tx->commit(); !c) return fail(c.error());
  return run;
}

// Opens the task's index for the run and checks that it belongs to this task.
Result<void> open_index(const std::filesystem::path& file, const Task& t, RunState& run) {
  auto opened = sql::Connection::open(file, sql::Open::ReadWrite);
  if (!opened) return fail(Error::Kind::Database);
  run.index.emplace(std::move(*opened));
  // A run commits several times per file; with the write-ahead log each commit is one sync of the log instead
  // of four (journal twice, database, folder). Relocation leaves the log for its own transaction and comes back;
  // an index left in the rollback journal by an interrupted relocation returns to the log here.
  if (auto w = run.index->set_journal(sql::Journal::Wal); !w) return fail(w.error());
  if (auto b = pipeline::check_binding(*run.index, t); !b) return b;
  if (auto c = run.index->exec(kIssueTables); !c) return fail(c.error());
  return {};
}

// Scans the source into the index, reporting entries and bytes; a refusal of the hook stops it as cancelled.
Result<void> scan_source(const Task& t, const std::filesystem::path& file, bool full, RunState& run) {
  std::optional<Error> hook_error;
  auto scan_progress = [&](std::uint64_t entries, std::uint64_t bytes) {
    run.progress.scanned_entries = entries;
    run.progress.scanned_bytes = bytes;
    auto r = run.report();
    if (!r) hook_error = r.error();
    return r.has_value();
  };
  auto result = kw_engine::scan::discover_with_progress(t.source, file, full, scan_progress);
  if (!result) {
    // The hook's own error (a cancel) is what ended the scan.
    if (result.error().kind == kw_engine::ScanError::Kind::Cancelled && hook_error) return fail(*hook_error);
    return fail(Error(result.error()));
  }
  run.progress.incremental = result->incremental;
  run.progress.skipped = result->counters.skipped;
  run.scanned = true;
  return {};
}

// Opens the task's target with its stored password. A retention that removes versions needs a target that
// permits removals, checked before anything is uploaded.
Result<void> connect(Workspace& ws, const Task& t, const CredentialLoader& credentials, RunState& run) {
  auto target = ws.target(t.target);
  if (!target) return fail(target.error());
  if (auto v = target->validate_policy(t.retention); !v) return v;
  run.progress.phase = Phase::CheckConnection;
  if (auto r = run.report(); !r) return r;
  auto password = credentials ? credentials(t.target) : Result<std::string>(fail(Error::Kind::Credential));
  if (!password) return fail(password.error());
  auto open = target->endpoint.open(std::move(*password));
  if (!open) return fail(open.error());
  run.share.emplace(std::move(*open));
  if (auto r = run.report(); !r) return r;
  if (!t.retention.keeps_everything() && run.share->capabilities().connection_test) {
    auto permitted = run.share->probe();
    if (!permitted) return fail(Error(permitted.error()));
    if (!*permitted) return fail(kw_storage::TransferError::unsupported());
  }
  return {};
}

// The work of a run: scan, preflight, connection, upload and cleanup. The first failure ends it.
Result<void> work(Workspace& ws, const Task& t, const Trigger& trigger, const CredentialLoader& credentials,
                  RunState& run) {
  if (auto r = run.report(); !r) return r;
  if (auto r = open_index(ws.index(t.id), t, run); !r) return r;
  const bool full = std::holds_alternative<Trigger::Full>(trigger.value);
  if (auto r = scan_source(t, ws.index(t.id), full, run); !r) return r;

  run.progress.phase = Phase::Preflight;
  if (auto r = run.report(); !r) return r;
  if (auto p = pipeline::preflight(*run.index, [&] { return run.report(); }); !p) return p;

  if (auto r = connect(ws, t, credentials, run); !r) return r;

  run.progress.done = 0;
  run.progress.total = 0;
  run.progress.phase = Phase::Checking;
  if (auto r = run.report(); !r) return r;
  auto resolve_removals = [&] { return cleanup::reconcile(*run.index, t, *run.share, run.progress, run.hook); };
  if (auto b = pipeline::backup(*run.index, t, *run.share, run.progress, run.hook, resolve_removals); !b) return b;

  run.progress.phase = Phase::Finalizing;
  if (auto r = run.report(); !r) return r;
  std::optional<std::string> token;
  if (const auto* a = std::get_if<Trigger::Approved>(&trigger.value)) token = a->token;
  return cleanup::apply(token, *run.index, t, *run.share, run.progress, run.hook);
}

// Closes the target and stores the issues of a run that scanned. Failing to store them becomes the outcome,
// unless the work had already failed.
std::optional<IssueReport> close_run(RunState& run, std::int64_t run_id, Result<void>& outcome) {
  if (run.share) run.share->close();
  run.share.reset();
  std::optional<IssueReport> issues;
  run.progress.skipped = 0;
  if (run.scanned && run.index) {
    auto saved = save_issues(*run.index, run_id);
    if (saved) {
      issues = *saved;
      run.progress.skipped = saved->skipped;
    } else if (outcome) {
      outcome = fail(saved.error());
    }
  }
  run.index.reset();
  return issues;
}

// Finishes the run row (and moves a scheduled task to its next slot) in one transaction. If it fails the row
// stays unfinished and is closed as "interrupted" later.
Result<void> finish_run(sql::Connection& db, const Task& t, const Started& started, const RunState& run,
                        const Result<void>& outcome, const std::optional<IssueReport>& issues) {
  const Progress& progress = run.progress;
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  const std::int64_t ended = now();
  if (started.scheduled_at) {
    auto next = t.schedule.next(ended, *started.scheduled_at, true);
    if (!next) return fail(next.error());
    if (auto u = db.run("UPDATE tasks SET next_at = ?2 WHERE id = ?1 AND next_at <= ?3", t.id, *next, ended); !u) {
      return fail(u.error());
    }
  }
  std::optional<std::string> code;
  if (!outcome) code = std::string(outcome.error().code());
  const bool pending_cleanup = !outcome && progress.phase == Phase::Cleaning;
  // Scan figures are stored only for a run that scanned.
  auto opt = [&](std::uint64_t v) {
    return run.scanned ? std::optional<std::int64_t>(static_cast<std::int64_t>(v)) : std::nullopt;
  };
  auto u = db.run(R"(UPDATE runs SET finished = ?2, error = ?3, files = ?4, bytes = ?5,
      incremental = ?6, scanned_bytes = ?7, cleaned = ?8, cleaned_bytes = ?9,
      cleanup_pending = ?10 WHERE id = ?1)",
                  started.run_id, ended, code, static_cast<std::int64_t>(progress.files),
                  static_cast<std::int64_t>(progress.bytes), opt(progress.incremental ? 1 : 0),
                  opt(progress.scanned_bytes), static_cast<std::int64_t>(progress.cleaned),
                  static_cast<std::int64_t>(progress.cleaned_bytes), pending_cleanup);
  if (!u) return fail(u.error());
  if (progress.skipped > 0 && issues) {
    auto w = db.run("INSERT INTO warnings VALUES (?1, ?2, ?3, ?4, ?5)", started.run_id,
                    static_cast<std::int64_t>(progress.skipped), progress.deferred, issues->denied, issues->report);
    if (!w) return fail(w.error());
  }
  if (auto c = tx->commit(); !c) return fail(c.error());
  return {};
}

}  // namespace

Result<Progress> Workspace::run_controlled(std::string_view task_id, const Trigger& trigger,
                                           const CredentialLoader& credentials, const ProgressHook& hook) {
  // The task is read again under its lock: it may have changed while the lock was awaited.
  if (auto first = task(task_id); !first) return fail(first.error());
  auto held = lock(lock_path(task_id));
  if (!held) return fail(held.error());
  auto loaded = task(task_id);
  if (!loaded) return fail(loaded.error());
  const Task t = std::move(*loaded);

  auto started = start_run(db_, t, trigger);
  if (!started) return fail(started.error());

  // Once the run row exists it is finished whatever the work did; a failure to finish it is what the caller
  // hears, before the work's own failure.
  RunState run(hook);
  run.progress.run_id = started->run_id;
  Result<void> outcome = work(*this, t, trigger, credentials, run);
  auto issues = close_run(run, started->run_id, outcome);
  if (auto f = finish_run(db_, t, *started, run, outcome, issues); !f) return fail(f.error());
  if (!outcome) return fail(outcome.error());
  return run.progress;
}

}  // namespace kw_backup
