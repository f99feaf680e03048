#pragma once
// Cleanup by retention: which stored versions a task's policy removes now (the plan, previewed with a token that
// names it exactly), and the run that confirms deleted files are really gone and then removes the planned
// versions from the target in announced, manifested batches.
//
// Order of durable writes, which is what makes a killed process safe: a batch's removals are announced in
// `removals` and committed (one transaction) before any of their files on the target is deleted; a batch's
// manifest is stored on the target before the transaction that marks its versions removed. The next run
// resolves what an interruption left (`reconcile`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/error.hpp"
#include "backup/records/records.hpp"
#include "backup/run.hpp"
#include "base/blake3.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "engine/retention/retention.hpp"

namespace kw_storage {
class Share;
}

namespace kw_backup::cleanup {

// One planned or announced removal of one stored version.
struct Removal {
  std::string path{};
  std::uint64_t number = 0;
  // Where the version lies on the target: its history path, or "<destination>/<path>" for the current copy.
  std::string location{};
  std::string digest{};  // 64 lowercase hexadecimal digits
  std::uint64_t size = 0;
  std::int64_t requested = 0;  // seconds since 1970; becomes the version's removed_at
  bool missing = false;        // the file is gone from the source
  bool archived = false;       // a history version (false: the current copy)
  std::optional<kw_base::blake3::Digest> current{};  // the path's current version, if it has one
};

// The removal as the manifest writes it: "path", "number", "location", "digest", "size", "requested".
void to_json(kw_base::json::Value& j, const Removal& r);

// What a plan removes, with the token a confirmation must present unchanged.
struct Preview {
  std::uint64_t files = 0;     // paths with at least one planned version
  std::uint64_t versions = 0;  // planned versions
  std::uint64_t bytes = 0;     // their total size
  std::uint64_t missing = 0;   // of the files, those deleted from the source
  std::vector<std::string> examples{};  // the first (at most 5) deleted paths with a planned version, path order
  std::string token{};         // 64 lowercase hexadecimal digits

  // The answer body for the interface: "files", "versions", "bytes", "missing", "examples", "token".
  kw_base::json::Value body() const;
};

void to_json(kw_base::json::Value& j, const Preview& p);

// Which removals `batch` reads: the next ones of this connection's plan, or those an interrupted run announced.
enum class Mode { Plan, Resume };

// Plans the removals of `retention` for the task into the connection's temporary table `cleanup_plan` and
// previews them. At most once per connection. Changes nothing in the index.
Result<Preview> plan(kw_base::sqlite::Connection& db, const Task& task, const kw_engine::retention::Retention& retention,
                     std::int64_t now);

// Up to 64 removals in path and number order.
Result<std::vector<Removal>> batch(kw_base::sqlite::Connection& db, const Task& task, Mode mode);

// Records removals that happened: the manifest of a non-empty list on the target first, then one transaction
// that marks the versions removed and empties `removals`. Adds to the progress' cleaned counters.
Result<void> commit(kw_base::sqlite::Connection& db, const Task& task, const std::vector<Removal>& removals,
                    Progress& progress, kw_storage::Share& share);

// The cleanup step of a run, after "finalizing". `token` is that of a confirmed deletion review, if any. The
// source is checked, and the time read, through `env`.
Result<void> apply(const std::optional<std::string>& token, kw_base::sqlite::Connection& db, const Task& task,
                   kw_storage::Share& share, Progress& progress, const ProgressHook& hook,
                   kw_base::Env& env = kw_base::Env::real());

// Resolves the removals an interrupted cleanup announced: a location gone from the target was removed and is
// committed; one still holding the recorded content keeps its version; other content is a "conflict".
// Called by the pipeline before it resumes its own interrupted work. Reports nothing through `hook`.
Result<void> reconcile(kw_base::sqlite::Connection& db, const Task& task, kw_storage::Share& share, Progress& progress,
                       const ProgressHook& hook);

// Confirms every file the scan found missing (and not yet stamped) as absent on the source, then stamps them
// with `now`. The first file that is not confirmed ends the step and nothing is stamped.
Result<void> observe_missing(kw_base::sqlite::Connection& db, const Task& task, std::string_view identity,
                             std::int64_t now, kw_base::Env& env = kw_base::Env::real());

// Checks one relative path on the source: absent (under an unchanged source folder) when `expect_absent`, else a
// regular file that opens. "changed" when the source does not look as expected, "path" for an invalid path.
Result<void> check_source(const Task& task, std::string_view identity, std::string_view path, bool expect_absent,
                          kw_base::Env& env = kw_base::Env::real());

// The mount check and check_source; a failure drops the path's missing stamp and forces the next scan to be full.
Result<void> recheck(kw_base::sqlite::Connection& db, const Task& task, std::string_view identity,
                     std::string_view path, bool missing, kw_base::Env& env = kw_base::Env::real());

}  // namespace kw_backup::cleanup
