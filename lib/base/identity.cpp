/*
 * Names a file by its device and inode numbers, so the name survives a rename within one file
 * system.
 */
#include "base/identity.hpp"

#include <cerrno>

namespace kw_base {

// The colon keeps pairs apart: 1 and 23 give "1:23", 12 and 3 give "12:3".
std::string identity(unsigned long long dev, unsigned long long ino) {
  return std::to_string(dev) + ":" + std::to_string(ino);
}

std::string identity(const struct stat& st) {
  return identity(static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

std::expected<std::string, std::error_code> identity_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return identity(st);
}

}  // namespace kw_base
