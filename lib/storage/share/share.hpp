#pragma once
// One open connection to one backup target. Every storage operation of the catalog, the pipeline, the cleanup
// and smart folders goes through it, whatever the target is; the checks all backends share (chiefly the path
// rules) are applied here first, so a path that fails them never reaches a backend.
//
// A Share is made for one unit of work on the thread that does it, is never shared between threads, and ends
// with close() or by being dropped. All calls block the calling thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/error.hpp"
#include "base/blake3.hpp"
#include "storage/error.hpp"
#include "storage/local_file.hpp"

namespace kw_storage {

namespace smb::transfer {
struct Share;
}
namespace server {
class Server;
}
namespace direct {
class Direct;
}

template <class T>
using Result = std::expected<T, TransferError>;

using Digest = kw_base::blake3::Digest;

// Called with a phase ("upload", "verify"), the bytes handled so far and the file's total; false asks to stop,
// which ends the operation with TransferError::Cancelled.
using Progress = std::function<bool(std::string_view phase, std::uint64_t done, std::uint64_t total)>;

// Receives each step key of a connection test ("testing", "checkWrite", "checkRead", "checkConditions",
// "checkDelete").
using StepReporter = std::function<void(std::string_view step)>;

// The content of a staging upload: a local file read from its current offset to at most `limit` bytes (one byte
// more than the size the scan recorded, so a file that grew changes the digest), or bytes in memory.
class Source {
 public:
  static Source file(LocalFile& file, std::uint64_t limit) { return Source(&file, limit); }
  static Source bytes(std::span<const std::uint8_t> data) { return Source(data); }
  // Up to out.size() bytes; 0 at the end. Fills the buffer unless the end comes first.
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> out);
  // The bytes this source will deliver at most (the limit, or the size of the bytes).
  std::uint64_t limit() const { return limit_; }
  // The size the upload is expected to have, the total that progress reports: the recorded size of a file (its
  // limit less the one extra byte), the size of the bytes.
  std::uint64_t expected_size() const { return file_ != nullptr && limit_ > 0 ? limit_ - 1 : limit_; }

 private:
  Source(LocalFile* f, std::uint64_t limit) : file_(f), limit_(limit) {}
  explicit Source(std::span<const std::uint8_t> data) : data_(data), limit_(data.size()) {}
  LocalFile* file_ = nullptr;
  std::span<const std::uint8_t> data_;
  std::uint64_t limit_ = 0;
  std::uint64_t done_ = 0;
};

class Share {
 public:
  // The three kinds, in their order of declaration.
  enum class Kind { Smb, Server, Direct };

  explicit Share(std::unique_ptr<smb::transfer::Share> smb);
  explicit Share(std::unique_ptr<server::Server> server);
  explicit Share(std::unique_ptr<direct::Direct> direct);
  Share(Share&&) noexcept;
  Share& operator=(Share&&) noexcept;
  ~Share();

  Kind kind() const;

  // ---- Addresses and opening ----

  // Joins a folder picked in the interface onto a bare server address.
  static Result<std::string> address(std::string_view unc, std::string_view folder);
  struct Parsed {
    std::string scheme;  // exactly as written
    std::string url;     // absolute https URL with the port setting applied
    std::string host;    // as in the URL: lower case, IPv6 in brackets
    std::uint16_t port = 0;  // the port setting (the URL omits it when it is 443)
    std::string path;    // percent-encoded, beginning with "/"
  };
  static Result<Parsed> parse(std::string_view address, std::uint16_t port, std::string_view user,
                              std::string_view password);
  // Opens a URL target (not SMB): SFTP/FTP/FTPS connect and sign in before this returns.
  static Result<Share> remote(std::string_view address, std::uint16_t port, std::string_view user,
                              std::string password);

  // ---- Reading, listing, tidying ----

  Result<void> dir(std::string_view path, bool create);
  // Sub-folders of a URL target's folder, optionally after creating one; server order, nothing filtered.
  static Result<std::vector<std::string>> browse(std::string_view address, std::uint16_t port, std::string_view user,
                                                 std::string password, const std::optional<std::string>& create);
  Result<std::optional<Digest>> digest(std::string_view path);
  // The digest of a stored file while progress is reported (phase "verify").
  Result<std::optional<Digest>> digest_with_progress(std::string_view path, const Progress& progress);
  Result<void> verify_download(std::string_view path, std::uint64_t size, const Digest& digest);
  // Copies a current copy or numbered version into `writer` (empty) and proves it by size and digest; the
  // writer is rewound on success and never to be trusted on failure.
  Result<void> download(std::string_view path, LocalFile& writer, std::uint64_t size, const Digest& digest);
  Result<void> discard_stage(std::string_view path);
  // Never fails; errors of an SMB logoff are ignored.
  void close();

  // ---- Connection test ----

  // Whether removals are permitted on the target. SMB shares are tested elsewhere: "invalid".
  Result<bool> probe_with(const StepReporter& steps);
  Result<bool> probe();

  // ---- Writing ----

  Result<void> stage_with_progress(std::string_view stage, Source source, const Digest& expected,
                                   const Progress& progress);
  Result<void> stage(std::string_view stage, std::span<const std::uint8_t> bytes, const Digest& expected);
  Result<void> publish_with_progress(std::string_view stage, std::string_view destination, const Digest& digest,
                                     const std::optional<Digest>& previous, const Progress& progress);
  Result<void> publish(std::string_view stage, std::string_view destination, const Digest& digest,
                       const std::optional<Digest>& previous);
  Result<void> archive(std::string_view current, std::string_view companion, std::string_view history,
                       const Digest& previous);
  Result<void> permissions(std::string_view path, const Digest& digest, std::uint32_t mode);

  // Deletes one stored version after proving its content; `before_delete` runs after the proof and right before
  // the deletion (the cleanup announces the removal there). Its failure is returned unchanged, nothing deleted.
  kw_backup::Result<void> remove_backup(std::string_view location, const Digest& digest,
                                        const std::function<kw_backup::Result<void>()>& before_delete);

  // The backends, for the callers that must reach one (the SMB connection test, tests).
  smb::transfer::Share* smb();
  server::Server* server();
  direct::Direct* direct();

 private:
  std::variant<std::unique_ptr<smb::transfer::Share>, std::unique_ptr<server::Server>,
               std::unique_ptr<direct::Direct>>
      backend_;
};

}  // namespace kw_storage
