#pragma once
// The catalog side of smart folders: what a task's index remembers about released files (policy, keep and pin
// marks, the placeholder tree and its change feed, mirror copies), the release candidates with their token, and
// the checks that stand between a local file and the Trash. Workspace-level operations are declared in
// backup/workspace.hpp and live in workspace/smart_*.cpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/error.hpp"
#include "backup/records/records.hpp"
#include "base/blake3.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "engine/scan/metadata.hpp"

namespace kw_backup {
class Workspace;
}

namespace kw_backup::smart {

inline constexpr std::int32_t kIndexVersion = 6;
inline constexpr std::uint32_t kMaxDays = 3650;
inline constexpr std::size_t kPage = 50;

enum class Basis { Modified = 0, Recent = 1, Accessed = 2 };
std::string_view name(Basis b);
std::optional<Basis> basis_named(std::string_view name);
// A string name, or an object whose only key is a name.
std::optional<Basis> basis_from_json(const kw_base::json::Value& v);

struct Policy {
  Basis basis = Basis::Modified;
  std::uint32_t days = 0;
  bool automatic = false;
  std::uint32_t protection = 0;
  std::uint32_t free_gb = 0;
  std::optional<std::string> mirror;
  bool operator==(const Policy&) const = default;

  kw_base::json::Value to_json() const;
  // Object (required keys, "mirror" optional, other keys ignored) or an array of six; numbers in 32 bits.
  static std::expected<Policy, kw_base::json::ParseError> from_json(const kw_base::json::Value& v);
  static std::expected<Policy, kw_base::json::ParseError> parse(std::string_view text);
};

// The task's index, read-write, never created, bound to this task (versions 1 to 6).
Result<kw_base::sqlite::Connection> index(const Workspace& ws, const Task& task);
// Raises the index to version 6 (through 3, then the smart steps, each in one transaction).
Result<void> initialize(kw_base::sqlite::Connection& db, const Task& task);
// None below version 5 or without a row.
Result<std::optional<Policy>> policy(kw_base::sqlite::Connection& db, const Task& task);

// ---- Paths ----
// A component names a cloud-sync folder.
bool managed_folder(const std::filesystem::path& path);
// The local path of a backed-up file after re-verifying the source folder and every folder on the way.
Result<std::filesystem::path> checked_path(kw_base::sqlite::Connection& db, const Task& task,
                                           std::string_view relative, bool create);
// A single-link regular file of exactly `size` bytes and modification time `modified`; else "changed".
Result<kw_engine::scan::Metadata> local_copy(const std::filesystem::path& path, std::uint64_t size,
                                             std::int64_t modified);

// ---- Candidates ----
struct Candidate {
  std::string path;
  std::uint64_t number = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::optional<std::int64_t> created, accessed, downloaded, recent;
  bool pinned = false;
  std::int64_t until = 0;
  kw_base::blake3::Digest digest{};
  std::optional<std::uint32_t> mode;
  std::optional<std::int64_t> observed;

  kw_base::json::Value to_json() const;
  // The local file's activity against the policy; "changed" when it was used since the cut-off.
  Result<void> check_activity(const kw_engine::scan::Metadata& md, const Policy& policy) const;
  // The mirror's current version of the same content; "storageMirrorFailed" when it has none.
  Result<std::uint64_t> mirror_version(kw_base::sqlite::Connection& mirror) const;
};

struct Preview {
  std::vector<Candidate> files;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  std::string token;
  kw_base::json::Value to_json() const;
};

Result<Preview> candidates(kw_base::sqlite::Connection& db, const Task& task, std::uint32_t days, Basis basis,
                           std::uint64_t offset, bool kept, bool all);

// ---- Placeholder tree ----
struct Item {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  std::string path;
  std::string name;
  std::optional<std::uint64_t> number;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::optional<std::int64_t> downloaded, accessed;

  // Columns 0..8 from `first`: id, parent, path, name, number, size, modified, downloaded, accessed.
  static Item read(const kw_base::sqlite::Stmt& row, int first = 0);
  kw_base::json::Value to_json() const;
};

struct Change {
  std::uint64_t sequence = 0;
  std::uint64_t item = 0;
  std::uint64_t parent = 0;
  std::optional<std::string> removed;
  std::optional<Item> record;
  kw_base::json::Value to_json() const;
};

Result<std::uint64_t> publish(kw_base::sqlite::Connection& db, const Candidate& candidate);
Result<void> unpublish(kw_base::sqlite::Connection& db, std::uint64_t item);

// ---- Releasing ----
struct ReleaseRequest {
  std::optional<std::string> token;  // absent: automatic
  std::vector<std::string> selected;
  std::uint64_t offset = 0;
};
using ReleaseResult = std::vector<std::pair<std::string, std::string>>;  // (path, code) of files not released
kw_base::json::Value to_json(const ReleaseResult& r);

// The name of a cache file is a bare ".kw-cache-…" name.
bool cache_name(std::string_view name);

// ---- Shared by the smart operations ----
// Two paths are the same when their components are.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether the index's table has the column (scan tables gain columns by later migrations).
Result<bool> has_column(kw_base::sqlite::Connection& db, std::string_view table, std::string_view column);
// Unix seconds now.
std::int64_t now();

}  // namespace kw_backup::smart
