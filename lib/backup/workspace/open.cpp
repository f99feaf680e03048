#include <sys/stat.h>
#include <unistd.h>

#include "backup/workspace.hpp"
#include "base/files.hpp"
#include "base/random.hpp"

namespace kw_backup {

namespace sql = kw_base::sqlite;

namespace {

// The steps of the catalog's schema. A catalog at version v runs every step from v on; version 1 is never
// written (step 1 writes 2), so a catalog found at 1 starts at step 1 as well.
constexpr const char* kStep0 = R"(
  CREATE TABLE device (id TEXT PRIMARY KEY);
  INSERT INTO device VALUES (lower(hex(randomblob(8))));
  CREATE TABLE targets (
    id TEXT PRIMARY KEY, name TEXT, unc TEXT, port INTEGER, username TEXT,
    checked INTEGER, error TEXT
  );
  CREATE TABLE tasks (
    id TEXT PRIMARY KEY, name TEXT, source TEXT, target TEXT REFERENCES targets,
    removed INTEGER DEFAULT 0
  );
  CREATE TABLE runs (
    id INTEGER PRIMARY KEY, task TEXT REFERENCES tasks, name TEXT,
    started INTEGER, finished INTEGER, error TEXT,
    files INTEGER DEFAULT 0, bytes INTEGER DEFAULT 0
  );
  CREATE INDEX task_runs ON runs(task, id DESC);
)";

constexpr const char* kStep1 = R"(
  ALTER TABLE tasks ADD COLUMN schedule TEXT NOT NULL DEFAULT '{"frequency":"manual"}';
  ALTER TABLE tasks ADD COLUMN next_at INTEGER;
  ALTER TABLE tasks ADD COLUMN zone TEXT;
  ALTER TABLE runs ADD COLUMN scheduled_at INTEGER;
  ALTER TABLE runs ADD COLUMN incremental INTEGER;
  ALTER TABLE runs ADD COLUMN scanned_bytes INTEGER;
  CREATE INDEX scheduled_tasks ON tasks(next_at) WHERE removed = 0 AND next_at IS NOT NULL;
  CREATE INDEX unfinished_runs ON runs(task) WHERE finished IS NULL;
  PRAGMA user_version = 2;
)";

constexpr const char* kStep2 = R"(
  ALTER TABLE tasks ADD COLUMN retention TEXT NOT NULL DEFAULT '{"on_delete":{"when":"keep"},"on_change":"all"}';
  ALTER TABLE runs ADD COLUMN retention TEXT NOT NULL DEFAULT '{"on_delete":{"when":"keep"},"on_change":"all"}';
  ALTER TABLE runs ADD COLUMN cleaned INTEGER NOT NULL DEFAULT 0;
  ALTER TABLE runs ADD COLUMN cleaned_bytes INTEGER NOT NULL DEFAULT 0;
  ALTER TABLE runs ADD COLUMN cleanup_pending INTEGER NOT NULL DEFAULT 0;
  PRAGMA user_version = 3;
)";

constexpr const char* kStep3 = R"(
  CREATE TABLE protected_targets (target TEXT PRIMARY KEY REFERENCES targets);
  PRAGMA user_version = 4;
)";

constexpr const char* kStep4 = R"(
  CREATE TABLE IF NOT EXISTS warnings (
    run INTEGER PRIMARY KEY REFERENCES runs, skipped INTEGER, deferred INTEGER, denied INTEGER, report INTEGER
  );
)";

constexpr const char* kSteps[] = {kStep0, kStep1, kStep2, kStep3, kStep4};

std::error_code last_error() { return {errno, std::generic_category()}; }

// A new catalog is built under a name of its own and linked into place only once it holds its whole schema, so
// "catalog.sqlite" never exists empty: an empty file there was damaged, and is never mistaken for a new
// catalog (which would give a new device id and lose every task). Two processes creating it at once keep the
// first link; the other's copy is dropped.
Result<void> create_catalog(const std::filesystem::path& file) {
  auto suffix = kw_base::random::hex(8);
  if (!suffix) return fail(Error::Kind::Database);
  std::filesystem::path fresh = file;
  fresh += ".new-" + *suffix;
  {
    auto db = sql::Connection::open(fresh);
    if (!db) return fail(Error::Kind::Database);
    auto tx = sql::Transaction::begin(*db, sql::Begin::Immediate);
    if (!tx) return fail(Error::Kind::Database);
    for (const char* step : kSteps) {
      if (!db->exec(step)) return fail(Error::Kind::Database);
    }
    if (!tx->commit()) return fail(Error::Kind::Database);
  }
  const bool linked = ::link(fresh.c_str(), file.c_str()) == 0;
  const std::error_code link_error = last_error();
  ::unlink(fresh.c_str());
  if (!linked && link_error != std::errc::file_exists) return fail(link_error);
  if (auto r = kw_base::files::fsync_dir(file.parent_path()); !r) return fail(r.error());
  return {};
}

}  // namespace

Result<Workspace> Workspace::open(const std::filesystem::path& folder) {
  std::error_code ec;
  // 0777 before the umask, as a user's own folders are made; the application passes a folder it made 0700.
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(ec);
  }
  if (ec) return fail(ec);
  auto root = std::filesystem::canonical(folder, ec);
  if (ec) return fail(ec);
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) return fail(last_error());
  if (!S_ISDIR(st.st_mode)) return fail(std::error_code(ENOTDIR, std::generic_category()));

  const auto file = root / "catalog.sqlite";
  struct stat cs{};
  if (::lstat(file.c_str(), &cs) != 0) {
    if (errno != ENOENT) return fail(last_error());
    if (auto r = create_catalog(file); !r) return fail(r.error());
  } else if (S_ISREG(cs.st_mode) && cs.st_size == 0) {
    return fail(Error::Kind::Database);
  }
  auto db = sql::Connection::open(file, sql::Open::ReadWrite);
  if (!db) return fail(Error::Kind::Database);
  Workspace ws(root, std::move(*db));
  if (auto m = ws.migrate(); !m) return fail(m.error());
  if (auto r = ws.recover(); !r) return fail(r.error());
  return ws;
}

Result<void> Workspace::migrate() {
  // The write lock from the start: two processes opening an old catalog at once migrate it once.
  auto tx = sql::Transaction::begin(db_, sql::Begin::Immediate);
  if (!tx) return fail(Error::Kind::Database);
  auto version = db_.user_version();
  if (!version) return fail(Error::Kind::Database);
  auto v = static_cast<std::uint32_t>(*version);
  if (v > kCatalogVersion) return fail(Error::Kind::Database);
  for (std::size_t step = v; step < std::size(kSteps); ++step) {
    if (!db_.exec(kSteps[step])) return fail(Error::Kind::Database);
  }
  if (!tx->commit()) return fail(Error::Kind::Database);
  return {};
}

Result<void> Workspace::recover() {
  std::vector<std::string> tasks;
  {
    auto q = db_.prepare("SELECT task FROM runs WHERE finished IS NULL");
    if (!q) return fail(Error::Kind::Database);
    auto read = sql::collect(*q, [](const sql::Stmt& row) { return row.text(0); });
    if (!read) return fail(Error::Kind::Database);
    tasks = std::move(*read);
  }
  for (const auto& task : tasks) {
    // A task whose lock is held is running elsewhere and finishes its own row. Ids that could not name a
    // lock file in root are left alone too.
    if (task.empty() || task.find('/') != std::string::npos || task == "." || task == "..") continue;
    auto held = lock(lock_path(task));
    if (!held) continue;
    auto r = db_.run(R"(UPDATE runs SET finished = unixepoch(), error = 'interrupted'
        WHERE task = ?1 AND finished IS NULL)", task);
    if (!r) return fail(Error::Kind::Database);
  }
  return {};
}

Result<std::string> Workspace::id() {
  auto q = db_.prepare("SELECT lower(hex(randomblob(16)))");
  if (!q) return fail(Error::Kind::Database);
  auto row = q->step();
  if (!row || !*row) return fail(Error::Kind::Database);
  return q->text(0);
}

std::filesystem::path Workspace::index(std::string_view task) const {
  return root_ / (std::string(task) + ".sqlite");
}

std::filesystem::path Workspace::lock_path(std::string_view task) const {
  return root_ / (std::string(task) + ".lock");
}

}  // namespace kw_backup
