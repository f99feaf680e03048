#pragma once
// The domains this user has registered, kept in the application's data folder so that the registration
// outlives the process (as a desktop's own provider registry would): one small JSON file per domain under
// "provider/domains", written atomically. The host decides what a domain looks like on disk (its mount under
// "provider/mounts"); the registry only remembers which domains exist, their names and whether the user
// switched them off.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kw_platform::provider {

struct Entry {
  std::string id;
  std::string name;
  bool enabled = true;  // false: the user switched the domain off
};

class Registry {
 public:
  explicit Registry(std::filesystem::path data_folder);

  // A domain id must be 1 to 64 characters of [0-9a-zA-Z_-]; anything else is refused with invalid_argument
  // (it names a file).
  static bool valid_id(std::string_view id);

  // Adds the domain or renames it; an existing domain keeps its enabled flag.
  std::expected<void, std::error_code> add(std::string_view id, std::string_view name);
  // Removing a domain that is not registered succeeds.
  std::expected<void, std::error_code> remove(std::string_view id);
  // Not registered: none. A file that cannot be read as an entry counts as not registered.
  std::optional<Entry> find(std::string_view id) const;
  // The user's switch. Not registered: no_such_file_or_directory.
  std::expected<void, std::error_code> set_enabled(std::string_view id, bool enabled);
  // Every readable entry, ordered by id.
  std::vector<Entry> list() const;

  const std::filesystem::path& folder() const { return domains_; }
  // Where the host mounts a domain: <data>/provider/mounts/<id>.
  std::filesystem::path mount_point(std::string_view id) const;

 private:
  std::expected<void, std::error_code> write(const Entry& e);
  std::filesystem::path root_;
  std::filesystem::path domains_;
};

}  // namespace kw_platform::provider
