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

Result<Progress> Workspace::run_controlled(std::string_view task_id, const Trigger& trigger,
                                           const CredentialLoader& credentials, const ProgressHook& hook) {
  // The task, its lock, and the task as it is under the lock.
  if (auto first = task(task_id); !first) return fail(first.error());
  auto held = lock(lock_path(task_id));
  if (!held) return fail(held.error());
  auto loaded = task(task_id);
  if (!loaded) return fail(loaded.error());
  const Task t = std::move(*loaded);

  // Claim the slot, close cut-off runs and insert the run row, in one transaction.
  std::optional<std::int64_t> scheduled_at;
  std::int64_t run_id = 0;
  {
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return fail(tx.error());
    const std::int64_t started = now();
    if (const auto* s = std::get_if<Trigger::Scheduled>(&trigger.value)) {
      if (t.next_at != s->due || s->due > started) return fail(Error::Kind::Invalid);
      auto next = t.schedule.next(started, s->due, true);
      if (!next) return fail(next.error());
      auto claim = db_.run("UPDATE tasks SET next_at = ?3 WHERE id = ?1 AND next_at = ?2 AND removed = 0", t.id,
                           s->due, *next);
      if (!claim) return fail(claim.error());
      if (db_.changes() != 1) return fail(Error::Kind::Invalid);
      scheduled_at = s->due;
    }
    auto close = db_.run(R"(UPDATE runs SET finished = unixepoch(), error = 'interrupted'
        WHERE task = ?1 AND finished IS NULL)", t.id);
    if (!close) return fail(close.error());
    auto insert = db_.run("INSERT INTO runs(task, name, started, scheduled_at, retention) VALUES (?1, ?2, ?3, ?4, ?5)",
                          t.id, t.name, started, scheduled_at, kw_engine::retention::text(t.retention));
    if (!insert) return fail(insert.error());
    run_id = db_.last_insert_rowid();
    if (auto c = tx->commit(); !c) return fail(c.error());
  }

  Progress progress;
  progress.run_id = run_id;
  auto report = [&]() -> Result<void> { return hook ? hook(progress) : Result<void>{}; };
  bool scanned = false;
  std::optional<sql::Connection> index;
  std::optional<kw_storage::Share> share;

  // The work. The first failure ends it; the finish below runs whatever happened.
  auto work = [&]() -> Result<void> {
    if (auto r = report(); !r) return r;
    auto opened = sql::Connection::open(this->index(t.id), sql::Open::ReadWrite);
    if (!opened) return fail(Error::Kind::Database);
    index.emplace(std::move(*opened));
    // A run commits several times per file; with the write-ahead log each commit is one sync of the log instead
    // of four (journal twice, database, folder). Relocation leaves the log for its own transaction and comes back;
    // an index left in the rollback journal by an interrupted relocation returns to the log here.
    if (auto w = index->set_journal(sql::Journal::Wal); !w) return fail(w.error());
    if (auto b = pipeline::check_binding(*index, t); !b) return b;
    if (auto c = index->exec(kIssueTables); !c) return fail(c.error());

    // The scan reports entries and bytes; a refusal of the hook stops it as cancelled.
    std::optional<Error> hook_error;
    auto scan_progress = [&](std::uint64_t entries, std::uint64_t bytes) {
      progress.scanned_entries = entries;
      progress.scanned_bytes = bytes;
      auto r = report();
      if (!r) hook_error = r.error();
      return r.has_value();
    };
    auto result = kw_engine::scan::discover_with_progress(t.source, this->index(t.id),
                                                          std::holds_alternative<Trigger::Full>(trigger.value),
                                                          scan_progress);
    if (!result) {
      // The hook's own error (a cancel) is what ended the scan.
      if (result.error().kind == kw_engine::ScanError::Kind::Cancelled && hook_error) return fail(*hook_error);
      return fail(Error(result.error()));
    }
    progress.incremental = result->incremental;
    progress.skipped = result->counters.skipped;
    scanned = true;

    progress.phase = Phase::Preflight;
    if (auto r = report(); !r) return r;
    if (auto p = pipeline::preflight(*index, [&] { return report(); }); !p) return p;

    auto target = this->target(t.target);
    if (!target) return fail(target.error());
    if (auto v = target->validate_policy(t.retention); !v) return v;
    progress.phase = Phase::CheckConnection;
    if (auto r = report(); !r) return r;
    auto password = credentials ? credentials(t.target) : Result<std::string>(fail(Error::Kind::Credential));
    if (!password) return fail(password.error());
    auto open = target->endpoint.open(std::move(*password));
    if (!open) return fail(open.error());
    share.emplace(std::move(*open));
    if (auto r = report(); !r) return r;
    if (!t.retention.keeps_everything() && share->capabilities().connection_test) {
      auto permitted = share->probe();
      if (!permitted) return fail(Error(permitted.error()));
      if (!*permitted) return fail(kw_storage::TransferError::unsupported());
    }

    progress.done = 0;
    progress.total = 0;
    progress.phase = Phase::Checking;
    if (auto r = report(); !r) return r;
    auto resolve_removals = [&] { return cleanup::reconcile(*index, t, *share, progress, hook); };
    if (auto b = pipeline::backup(*index, t, *share, progress, hook, resolve_removals); !b) return b;

    progress.phase = Phase::Finalizing;
    if (auto r = report(); !r) return r;
    std::optional<std::string> token;
    if (const auto* a = std::get_if<Trigger::Approved>(&trigger.value)) token = a->token;
    return cleanup::apply(token, *index, t, *share, progress, hook);
  };
  Result<void> outcome = work();

  // Close the target, store the issues.
  if (share) share->close();
  share.reset();
  std::optional<IssueReport> issues;
  progress.skipped = 0;
  if (scanned && index) {
    auto saved = save_issues(*index, run_id);
    if (saved) {
      issues = *saved;
      progress.skipped = saved->skipped;
    } else if (outcome) {
      outcome = fail(saved.error());
    }
  }
  index.reset();

  // Finish the run row in one transaction. If it fails the row stays unfinished and is closed as
  // "interrupted" later; that database error is what the caller hears.
  auto finish = [&]() -> Result<void> {
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return fail(tx.error());
    const std::int64_t ended = now();
    if (scheduled_at) {
      auto next = t.schedule.next(ended, *scheduled_at, true);
      if (!next) return fail(next.error());
      if (auto u = db_.run("UPDATE tasks SET next_at = ?2 WHERE id = ?1 AND next_at <= ?3", t.id, *next, ended); !u) {
        return fail(u.error());
      }
    }
    std::optional<std::string> code;
    if (!outcome) code = std::string(outcome.error().code());
    const bool pending_cleanup = !outcome && progress.phase == Phase::Cleaning;
    auto opt = [&](std::uint64_t v) { return scanned ? std::optional<std::int64_t>(static_cast<std::int64_t>(v)) : std::nullopt; };
    auto u = db_.run(R"(UPDATE runs SET finished = ?2, error = ?3, files = ?4, bytes = ?5,
        incremental = ?6, scanned_bytes = ?7, cleaned = ?8, cleaned_bytes = ?9,
        cleanup_pending = ?10 WHERE id = ?1)",
                     run_id, ended, code, static_cast<std::int64_t>(progress.files),
                     static_cast<std::int64_t>(progress.bytes), opt(progress.incremental ? 1 : 0),
                     opt(progress.scanned_bytes), static_cast<std::int64_t>(progress.cleaned),
                     static_cast<std::int64_t>(progress.cleaned_bytes), pending_cleanup);
    if (!u) return fail(u.error());
    if (progress.skipped > 0 && issues) {
      auto w = db_.run("INSERT INTO warnings VALUES (?1, ?2, ?3, ?4, ?5)", run_id,
                       static_cast<std::int64_t>(progress.skipped), progress.deferred, issues->denied, issues->report);
      if (!w) return fail(w.error());
    }
    if (auto c = tx->commit(); !c) return fail(c.error());
    return {};
  };
  if (auto f = finish(); !f) return fail(f.error());
  if (!outcome) return fail(outcome.error());
  return progress;
}

}  // namespace kw_backup
