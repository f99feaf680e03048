#pragma once
// The open application data folder: its path and one connection to catalog.sqlite. Every operation opens its
// own Workspace on the calling thread and drops it at its end; nothing keeps a catalog connection between
// operations.
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "backup/error.hpp"
#include "backup/run.hpp"
#include "backup/cleanup/cleanup.hpp"
#include "backup/records/records.hpp"
#include "backup/schedule/timezone.hpp"
#include "base/env.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"

namespace kw_backup {

namespace organizer {
struct Protection;  // backup/organizer/protection.hpp
}
namespace smart {  // backup/smart/smart.hpp
struct Policy;
struct Candidate;
struct Preview;
struct Item;
struct Change;
struct ReleaseRequest;
enum class Basis;
}

// An exclusive advisory lock on a task's lock file; held as long as this object lives.
class Lock {
 private:
  friend Result<Lock> lock(const std::filesystem::path& path, kw_base::Env& env);
  explicit Lock(kw_base::Fd fd) : fd_(std::move(fd)) {}
  kw_base::Fd fd_;  // closing the description releases the flock
};

// Takes the lock without waiting: "busy" when it is held anywhere (another process, or another open of the
// same file in this process).
Result<Lock> lock(const std::filesystem::path& path, kw_base::Env& env = kw_base::Env::real());

// Reads a TEXT column and decodes its JSON into T through T's own reader `T::from_json(const Value&)`
// returning std::optional<T> or std::expected<T, ...>. Anything else is the conversion error "database".
template <class T>
Result<T> json(const kw_base::sqlite::Stmt& row, int col) {
  if (row.is_null(col)) return fail(Error::Kind::Database);
  auto v = kw_base::json::parse_strict(row.text(col));
  if (!v) return fail(Error::Kind::Database);
  auto t = T::from_json(*v);
  if (!t) return fail(Error::Kind::Database);
  return std::move(*t);
}

class Workspace {
 public:
  // Creates the folder when missing, migrates the catalog to its current version and closes as "interrupted"
  // every unfinished run whose task lock is free.
  static Result<Workspace> open(const std::filesystem::path& folder);

  static constexpr std::int64_t kCatalogVersion = 4;

  // A new identifier: 32 lowercase hexadecimal digits.
  Result<std::string> id();
  // root/<task id>.sqlite; the lock file is the same path with the extension "lock".
  std::filesystem::path index(std::string_view task) const;
  std::filesystem::path lock_path(std::string_view task) const;

  // ---- Due tasks and run notices ----

  struct Due {
    std::string task;
    std::int64_t at = 0;
  };
  // The live task with the earliest next_at, after moving calendar schedules to the time zone now in force.
  Result<std::optional<Due>> next_scheduled();
  struct Notice {
    std::string key;     // a key of the agent's label table
    bool stale = false;  // scheduled runs have now been failing for three days
  };
  // Which notification a finished run raises; never fails (a failed query falls back to success, not stale).
  Notice backup_notice(std::string_view task, bool scheduled, const std::optional<Error>& error);

  // ---- Catalog queries (workspace/queries.cpp) ----
  // Read-only: no task lock, no transaction; index databases are opened read-only and never created.

  static constexpr std::uint64_t kPageSize = 50;

  // Live tasks in insertion order, each with the summary of its newest run.
  Result<std::vector<Task>> tasks();
  // A live task; "invalid" when there is none with that id.
  Result<Task> task(std::string_view id);
  Result<std::vector<Target>> targets();
  Result<Target> target(std::string_view id);
  // The run history of every task (removed ones included), newest first, one page from `offset`.
  Result<std::vector<Run>> runs(std::uint64_t offset);
  // The stored issue list of a run, by path; "database" for a run that stored none.
  Result<std::vector<SourceIssue>> issues(std::int64_t run, std::uint64_t offset);
  // Stored versions of the task's files whose path contains `filter` (literally, case-sensitive), by path and
  // newest first.
  Result<std::vector<Version>> versions(std::string_view task, std::string_view filter, std::uint64_t offset);
  // Whether smart folders keep placeholders of the task's files (false below index version 5).
  Result<bool> has_managed_files(const Task& task);

  // ---- Task lifecycle ----

  Result<std::string> create_with_retention(std::string_view name, const std::filesystem::path& source,
                                            std::string_view target, const schedule::Schedule& schedule,
                                            const kw_engine::retention::Retention& retention);
  // An absent name removes the task. A retention different from the stored one needs the token of its preview.
  Result<void> configure_with_retention(std::string_view id, const std::optional<std::string>& name,
                                        const std::optional<schedule::Schedule>& schedule,
                                        const std::optional<kw_engine::retention::Retention>& retention,
                                        const std::optional<std::string>& confirmation);
  // Points the task at its moved source folder: only the same folder (same identity) under its new path.
  Result<void> relocate(std::string_view id, const std::filesystem::path& folder);
  Result<cleanup::Preview> preview(std::string_view id, const kw_engine::retention::Retention& retention);
  // The caller holds the task lock.
  static Result<cleanup::Preview> preview_locked(const std::filesystem::path& root, const Task& task,
                                                 const kw_engine::retention::Retention& retention);
  // The path lies in a folder of the workspace whose name starts with "storage-" (any case).
  static bool storage_root(const std::filesystem::path& root, const std::filesystem::path& path);

  // ---- Run control ----

  // One backup run of one task from lock to finished run row: the final progress, or the run's error. The run
  // row is written whatever happens once it was inserted.
  Result<Progress> run_controlled(std::string_view task, const Trigger& trigger, const CredentialLoader& credentials,
                                  const ProgressHook& progress);

  // ---- Targets: registration and re-test (workspace/targets.cpp), source inspection (workspace/source_check.cpp) ----

  // Tests the endpoint (its step keys go to `steps`, then "saveCredentials"), stores the password through `save`
  // and then the target: its new id. A catalog failure after the save takes the password back through `forget`.
  Result<std::string> add_target_with_progress(const Endpoint& endpoint, std::string password,
                                               const StepCallback& steps, const CredentialSaver& save,
                                               const CredentialForgetter& forget);
  // Tests a stored target again with its stored password and records the outcome: time, error code, protection.
  Result<void> retest(std::string_view id, const CredentialLoader& credentials);
  // The first problem of the task's source folder, or nothing when all of it can be read. `cancelled` is asked
  // before every walked entry; a yes ends the inspection with "cancelled".
  Result<std::optional<SourceIssue>> inspect_source(std::string_view task, const std::function<bool()>& cancelled);

  // ---- Duplicate organizer (workspace/protections.cpp; include backup/organizer/protection.hpp) ----

  // One protection per task whose source holds `path` (absolute, canonical), in task order, each holding the
  // task's lock and its index; "busy" when a task is locked elsewhere or the path has an upload or removal in
  // flight. Raises an index below version 4 to 4.
  Result<std::vector<organizer::Protection>> protections(const std::filesystem::path& path);
  // Records every protection of `path`, runs `action`, and takes the protections back when `still_in_place`
  // says the file has not left its place (whatever the action answered). The action's failure, else a failed
  // record or undo, is the result.
  Result<void> with_protection(const std::filesystem::path& path, const std::function<Result<void>()>& action,
                               const std::function<bool()>& still_in_place);

  // ---- Smart folders (workspace/smart_*.cpp; include backup/smart/smart.hpp) ----
  Result<std::optional<smart::Policy>> smart_policy(std::string_view task);
  // Read-only, not through the smart connection; no waiting for the write lock of a run in progress.
  Result<std::optional<smart::Policy>> smart_policy_for(const Task& task);
  // Off (none), to manual, or a new policy whose candidates' first page carries `token`.
  Result<void> set_smart_policy(std::string_view task, const std::optional<smart::Policy>& policy,
                                std::string_view token);
  Result<std::optional<std::string>> smart_warning(std::string_view task);
  Result<void> smart_set_warning(std::string_view task, const std::optional<std::string>& warning);
  Result<Task> mirror_task(const Task& task, std::string_view mirror);
  Result<smart::Preview> smart_preview(std::string_view task, std::uint32_t days, smart::Basis basis,
                                       std::uint64_t offset, bool kept);
  Result<std::vector<smart::Item>> smart_items(std::string_view task, std::optional<std::uint64_t> parent,
                                               std::uint64_t after, std::optional<std::uint64_t> id);
  Result<std::vector<smart::Change>> smart_changes(std::string_view task, std::uint64_t after);
  Result<std::uint64_t> smart_anchor(std::string_view task);
  // An open file (read-only) holding the verified content of the item's stored version.
  Result<kw_base::Fd> smart_fetch(std::string_view task, std::uint64_t item, const CredentialLoader& credentials);
  Result<std::filesystem::path> smart_checkout(std::string_view task, std::uint64_t item,
                                               const CredentialLoader& credentials);
  Result<void> smart_expire_cache(std::string_view task);
  Result<void> smart_pin(std::string_view task, const std::vector<std::string>& paths, bool pinned);
  // Placeholder item id -> success; a local path -> moved to the Trash.
  using BeforeRemoval = std::function<Result<void>(std::uint64_t item)>;
  using TrashFile = std::function<Result<void>(const std::filesystem::path& path)>;
  Result<std::vector<std::pair<std::string, std::string>>> smart_release(std::string_view task,
                                                                          const smart::ReleaseRequest& request,
                                                                          const CredentialLoader& credentials,
                                                                          const BeforeRemoval& before_removal,
                                                                          const TrashFile& trash);

  const std::filesystem::path& root() const { return root_; }
  kw_base::sqlite::Connection& db() { return db_; }

 private:
  Workspace(std::filesystem::path root, kw_base::sqlite::Connection db) : root_(std::move(root)), db_(std::move(db)) {}
  Result<void> migrate();
  Result<void> recover();

  std::filesystem::path root_;
  kw_base::sqlite::Connection db_;
};

}  // namespace kw_backup
