#pragma once
// The storage layer's two error types. Only the kind's code reaches the interface; the carried details are for
// logs and tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kw_storage {

// What the SMB client reported: the NT status when the server answered with one (0 otherwise) and a short
// description of a local failure (connection lost, malformed reply, time limit, ...).
struct SmbDetail {
  std::uint32_t status = 0;
  std::string what;
};

struct TransferError {
  // Declaration order is the kind number.
  enum class Kind { Invalid, Conflict, Checksum, Smb, Io, Cancelled, Remote, Connect, Cleanup, Unsupported };

  Kind kind = Kind::Invalid;
  SmbDetail smb;        // Smb
  std::error_code io;   // Io

  static TransferError invalid() { return {Kind::Invalid, {}, {}}; }
  static TransferError conflict() { return {Kind::Conflict, {}, {}}; }
  static TransferError checksum() { return {Kind::Checksum, {}, {}}; }
  static TransferError smb_error(SmbDetail d) { return {Kind::Smb, std::move(d), {}}; }
  static TransferError io_error(std::error_code ec) { return {Kind::Io, {}, ec}; }
  static TransferError cancelled() { return {Kind::Cancelled, {}, {}}; }
  static TransferError remote() { return {Kind::Remote, {}, {}}; }
  static TransferError connect() { return {Kind::Connect, {}, {}}; }
  static TransferError cleanup() { return {Kind::Cleanup, {}, {}}; }
  static TransferError unsupported() { return {Kind::Unsupported, {}, {}}; }

  std::string_view code() const noexcept;
  bool is(Kind k) const noexcept { return kind == k; }
};

struct ProbeError {
  enum class Kind { Invalid, Connect, Directory, Random, Write, WriteIo, Read, ReadIo, Mismatch, Cleanup };

  Kind kind = Kind::Invalid;
  SmbDetail smb;                                // Connect, Directory, Write, Read
  std::error_code io;                           // WriteIo, ReadIo
  std::string path;                             // Cleanup: the test file
  std::shared_ptr<const ProbeError> earlier;    // Cleanup: the failure the test had already met, if any

  static ProbeError of(Kind k) { return ProbeError{k, {}, {}, {}, nullptr}; }
  static ProbeError with_smb(Kind k, SmbDetail d) { return ProbeError{k, std::move(d), {}, {}, nullptr}; }
  static ProbeError with_io(Kind k, std::error_code ec) { return ProbeError{k, {}, ec, {}, nullptr}; }
  static ProbeError cleanup(std::string test_file, std::optional<ProbeError> before) {
    return ProbeError{Kind::Cleanup, {}, {}, std::move(test_file),
                      before ? std::make_shared<const ProbeError>(std::move(*before)) : nullptr};
  }

  std::string_view code() const noexcept;
  bool is(Kind k) const noexcept { return kind == k; }
};

}  // namespace kw_storage
