#pragma once
// A local file as the storage layer reads and writes it: sources of uploads, targets of downloads, and the
// anonymous temporary files of connection tests and fetches.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

#include "base/fd.hpp"

namespace kw_storage {

class LocalFile {
 public:
  static std::expected<LocalFile, std::error_code> open_read(const std::filesystem::path& path);
  // Creates or truncates.
  static std::expected<LocalFile, std::error_code> create(const std::filesystem::path& path, unsigned mode = 0600);
  // An unnamed file in `dir` (the system temporary folder by default), gone when closed.
  static std::expected<LocalFile, std::error_code> temporary(const std::filesystem::path& dir = {});
  // Takes ownership of an open descriptor.
  static LocalFile adopt(int fd) { return LocalFile(fd); }


  // A second, independent handle on the same open file (its own offset).
  std::expected<LocalFile, std::error_code> reopen() const;
  std::expected<void, std::error_code> rewind();
  std::expected<std::uint64_t, std::error_code> size() const;
  // Reads up to out.size() bytes at the current offset; 0 at end of file. Retries EINTR.
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> out);
  // Fills `out` unless end of file comes first: short reads of network and FUSE file systems are not the end.
  std::expected<std::size_t, std::error_code> read_full(std::span<std::uint8_t> out);
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes);
  std::expected<void, std::error_code> truncate(std::uint64_t length = 0);
  std::expected<void, std::error_code> sync();
  int fd() const { return fd_.get(); }

 private:
  explicit LocalFile(int fd) : fd_(fd) {}
  kw_base::Fd fd_;
};

}  // namespace kw_storage
