/*
 * Works out the folders from environment variables, the user database and the effective user id,
 * and creates them with mode 0700. The XDG paths count only when absolute. resolve_data_folder()
 * just builds a path, which create_private_folder() must then make, while runtime_folder() creates
 * and checks its folder in one call.
 */
#include "apps/desktop/shell/app/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "apps/desktop/shell/app/config.hpp"

namespace kw_shell {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An unset or empty HOME falls back to the user database entry; an empty result means neither gave
// a folder.
std::string home() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_data_folder() {
  std::filesystem::path base = env("XDG_DATA_HOME");
  if (base.empty() || base.is_relative()) {
    std::string h = home();
    if (h.empty()) return std::unexpected(std::string("no home folder is known for this user"));
    base = std::filesystem::path(h) / ".local" / "share";
  }
  return base / std::string(config::kIdentifier);
}

std::expected<void, std::error_code> create_private_folder(const std::filesystem::path& folder) {
  // Walk down from the first missing ancestor so that every folder this call makes is private from birth
  // (mkdir with 0700, no window in which a wider mode exists).
  std::vector<std::filesystem::path> missing;
  // With only /home/u present, /home/u/.local/share collects share, then .local; the reverse loop
  // below makes .local first.
  for (auto p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
      break;
    }
    if (errno != ENOENT) return std::unexpected(std::error_code(errno, std::generic_category()));
    missing.push_back(p);
    // The root is its own parent, so without this the walk would not end there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST passes because another process may have made the folder since the walk.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  struct stat st{};
  // The EEXIST accepted above may stand for a file, so the end result is looked at once more.
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

std::expected<std::filesystem::path, std::string> runtime_folder() {
  std::filesystem::path base = env("XDG_RUNTIME_DIR");
  std::filesystem::path folder;
  if (!base.empty() && base.is_absolute()) {
    folder = base / std::string(config::kIdentifier);
  } else {
    // User 1000 gets app.kelpwick.desktop-1000, so users sharing the temporary folder do not
    // collide.
    folder = std::filesystem::temp_directory_path() / fmt::format("{}-{}", config::kIdentifier, geteuid());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), std::strerror(errno)));
  struct stat st{};
  // lstat looks at a link itself, so a link fails the directory test below even when it points to
  // a private folder. Mode 0750 fails too, as 0750 & 077 is 050.
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(fmt::format("cannot read {}: {}", folder.string(), std::strerror(errno)));
  // A folder someone else made (or a link planted in a shared temporary folder) must not carry our socket.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("{} is not a private folder of this user", folder.string()));
  return folder;
}

}  // namespace kw_shell
