#include "platform/trash/trash.hpp"

#include <gio/gio.h>

namespace kw_platform::trash {

std::expected<void, Failure> move(const std::filesystem::path& path) {
  if (!path.is_absolute() || path.native().find('\0') != std::string::npos)
    return std::unexpected(Failure{std::make_error_code(std::errc::invalid_argument), "not an absolute path"});
  GFile* file = g_file_new_for_path(path.c_str());
  GError* err = nullptr;
  // g_file_trash only ever renames into a trash folder (the home Trash, or the volume's .Trash-UID); when that
  // is impossible it fails with G_IO_ERROR_NOT_SUPPORTED instead of deleting.
  gboolean ok = g_file_trash(file, nullptr, &err);
  g_object_unref(file);
  if (ok) return {};
  Failure f{std::make_error_code(std::errc::io_error), err ? err->message : "the Trash refused the item"};
  g_clear_error(&err);
  return std::unexpected(std::move(f));
}

std::filesystem::path home() { return std::filesystem::path(g_get_user_data_dir()) / "Trash"; }

}  // namespace kw_platform::trash
