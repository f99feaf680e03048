#pragma once
// The identity of a file across time: device and inode number in decimal, joined by ":".
// Linux's st_dev and st_ino are full unsigned 64-bit values and are written whole, never truncated.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kw_base {

std::string identity(const struct stat& st);
std::string identity(unsigned long long dev, unsigned long long ino);
// lstat (no link following) and identity.
std::expected<std::string, std::error_code> identity_of(const std::filesystem::path& path);

}  // namespace kw_base
