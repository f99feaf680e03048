#pragma once
// The records the backup core hands to the application, each with its one JSON writer. Key order is part of
// every form; absent optional values are written as null, never left out.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "backup/schedule/schedule.hpp"
#include "base/json.hpp"
#include "engine/retention/retention.hpp"

namespace kw_platform::smb2 {
struct Unc;
}
namespace kw_storage {
class Share;
}

namespace kw_backup {

struct Listing;

// Receives each step key of a target check ("checkConnection", "checkWrite", ...) before that step starts.
using StepCallback = std::function<void(std::string_view step)>;

// The address of one target. The password is never part of it.
struct Endpoint {
  std::string name{};
  std::string unc{};  // SMB path or URL; its scheme picks the backend
  std::uint16_t port = 0;
  std::string username{};
  bool operator==(const Endpoint&) const = default;

  // The parsed SMB path, nothing for a URL target, or "invalid" for an incomplete endpoint (port 0, blank name
  // or user) or an SMB address that does not parse. Checked before anything is contacted.
  Result<std::optional<kw_platform::smb2::Unc>> path() const;
  // With a folder picked by browsing, `unc` names that folder below the server address; without one, unchanged.
  Result<Endpoint> configured(const std::optional<std::string>& folder) const;
  // Connects and signs in: SMB through its own client, every other address by its URL's scheme.
  Result<kw_storage::Share> open(std::string password) const;

  // ---- Before a target is stored (workspace/targets.cpp, workspace/browse.cpp) ----
  // Connects, writes, reads back and deletes a test file in the target folder, reporting each step first:
  // whether old versions may be removed there.
  Result<bool> check_with(std::string password, const StepCallback& steps) const;
  // The sub-folders of `folder` below this bare server address, after creating `create` there when given.
  Result<Listing> browse(std::string password, std::string_view folder,
                         const std::optional<std::string>& create) const;
};

struct Target {
  std::string id{};
  bool cleanup = false;  // versions may be removed on this target
  Endpoint endpoint{};
  std::int64_t checked = 0;
  std::optional<std::string> error{};  // code of the last check's failure

  // Success when the retention removes nothing or the target permits removals; otherwise "unsupported".
  Result<void> validate_policy(const kw_engine::retention::Retention& retention) const;
};

// A task with the summary of its newest run. Written only into the object of the record that holds it.
struct Task {
  std::string id{};
  std::string name{};
  std::filesystem::path source{};
  std::string target{};
  std::string destination{};  // "data/<device id>/<task id>"
  std::optional<std::int64_t> last{};
  std::optional<std::string> error{};  // "busy" while the newest run is going on
  std::optional<std::int64_t> success{};
  schedule::Schedule schedule{};
  std::optional<std::int64_t> next_at{};
  kw_engine::retention::Retention retention;
  std::optional<std::int64_t> run_id{};
  std::uint64_t skipped = 0;
  bool deferred = false;
  bool denied = false;
};

// One row of the run history.
struct Run {
  std::string task{};
  std::string name{};
  std::int64_t started = 0;
  std::optional<std::int64_t> finished{};
  std::optional<std::string> error{};
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::optional<std::int64_t> scheduled_at{};
  std::optional<bool> incremental{};  // null when the scan did not finish
  std::optional<std::uint64_t> scanned_bytes{};
  kw_engine::retention::Retention retention;
  std::uint64_t cleaned = 0;
  std::uint64_t cleaned_bytes = 0;
  bool cleanup_pending = false;
  std::int64_t run_id = 0;
  std::uint64_t skipped = 0;
  bool deferred = false;
};

// One stored version of a path in a task's index.
struct Version {
  std::string path{};
  std::uint64_t number = 0;
  std::uint64_t size = 0;
  std::int64_t timestamp = 0;
  std::optional<std::uint32_t> mode{};
  bool current = false;
  std::uint64_t retained = 0;
  bool protected_ = false;  // written as "protected"
  bool managed = false;
};

// One problem in a source folder, or one issue of a run.
struct SourceIssue {
  std::string code{};
  std::string path{};
  bool operator==(const SourceIssue&) const = default;
};

// Phases of a run, in the order a run passes through them.
enum class Phase { Scan, Preflight, CheckConnection, Checking, Upload, Verify, Published, Manifest, Cleaning, Finalizing };
std::string_view name(Phase p) noexcept;

struct Progress {
  std::int64_t run_id = 0;
  Phase phase = Phase::Scan;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool incremental = false;
  std::uint64_t scanned_entries = 0;
  std::uint64_t scanned_bytes = 0;
  std::uint64_t checked_files = 0;
  std::uint64_t file_bytes = 0;
  std::uint64_t file_size = 0;
  std::uint64_t manifested = 0;
  std::uint64_t manifest_batch = 0;
  std::uint64_t cleaned = 0;
  std::uint64_t cleaned_bytes = 0;
  std::uint64_t skipped = 0;
  bool deferred = false;
};

// Folders found under a target address.
struct Listing {
  std::vector<std::string> folders{};
  bool limited = false;  // more folders exist than were listed
};

// Writers. Text that is not valid UTF-8 (a path from the file system) is written with U+FFFD in place of each
// ill-formed sequence, so every written value can be serialised.
void to_json(kw_base::json::Value& j, const Endpoint& e);
void to_json(kw_base::json::Value& j, const Target& t);
void to_json(kw_base::json::Value& j, const Task& t);
void to_json(kw_base::json::Value& j, const Run& r);
void to_json(kw_base::json::Value& j, const Version& v);
void to_json(kw_base::json::Value& j, const SourceIssue& s);
void to_json(kw_base::json::Value& j, Phase p);
void to_json(kw_base::json::Value& j, const Progress& p);
void to_json(kw_base::json::Value& j, const Listing& l);

// Appends the record's keys, in order, to an enclosing object that adds keys of its own after them.
void write_fields(kw_base::json::Value& object, const Task& t);
void write_fields(kw_base::json::Value& object, const Progress& p);

// The compact JSON text of a record (or of a list of records).
template <class T>
std::string to_text(const T& record) {
  return kw_base::json::dump(kw_base::json::Value(record));
}

// The endpoint as the interface sends it: an object with the four keys (others ignored) or an array of exactly
// the four values in key order.
std::expected<Endpoint, kw_base::json::ParseError> read_endpoint(const kw_base::json::Value& v);

}  // namespace kw_backup
