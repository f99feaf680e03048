/*
 * Asks the desktop's file manager over the session bus to show a path, and runs xdg-open when that
 * call brings no reply. Both entry points refuse a relative path, then try the bus, and only then
 * fall back. The two ways differ for a single item: the bus receives the item itself, the fallback
 * its parent folder. Both block the caller.
 */
#include "platform/reveal/reveal.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace kw_platform::reveal {
namespace {

// Bounds the method call alone; the wait for xdg-open has no limit.
constexpr int kCallTimeoutMs = 10000;

std::error_code errc(std::errc e) { return std::make_error_code(e); }

// One call of the file manager's interface with a single URI; false when no file manager answered.
bool file_manager(const char* method, const std::filesystem::path& path) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    g_object_unref(bus);
    return false;
  }
  const gchar* uris[] = {uri, nullptr};
  // The call takes over the floating parameter variant, so only the URI, the bus and the reply are
  // released here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", method,
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  g_free(uri);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// xdg-open with the folder as its one argument, waited for.
std::expected<void, std::error_code> xdg_open(const std::filesystem::path& folder) {
  std::string program = "xdg-open", arg = folder.native();
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns its error code instead of setting errno.
  if (int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    return std::unexpected(std::error_code(rc, std::generic_category()));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(errc(std::errc::io_error));
  return {};
}

}  // namespace

std::expected<void, std::error_code> show(const std::filesystem::path& item) {
  if (!item.is_absolute()) return std::unexpected(errc(std::errc::invalid_argument));
  if (file_manager("ShowItems", item)) return {};
  // Normalised first, so that "/a/b/../c" gives "/a" and not "/a/b/..".
  std::filesystem::path parent = item.lexically_normal().parent_path();
  return xdg_open(parent.empty() ? item : parent);
}

std::expected<void, std::error_code> open(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return std::unexpected(errc(std::errc::invalid_argument));
  if (file_manager("ShowFolders", folder)) return {};
  return xdg_open(folder);
}

}  // namespace kw_platform::reveal
