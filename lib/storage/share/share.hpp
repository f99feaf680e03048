#pragma once
// One open connection to one backup target. Every storage operation of the catalog, the pipeline, the cleanup
// and smart folders goes through it, whatever the target is; the checks all backends share (chiefly the path
// rules) are applied here first, so a path that fails them never reaches a backend.
//
// A Share is made for one unit of work on the thread that does it, is never shared between threads, and ends
// with close() or by being dropped. All calls block the calling thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/backend/backend.hpp"

namespace kw_platform::smb2 {
struct Unc;
}

namespace kw_storage {

namespace smb::transfer {
struct Share;
}
namespace server {
class Server;
}

class Share {
 public:
  explicit Share(std::unique_ptr<Backend> backend);
  // An SMB target: the connection the endpoint layer logged in to the target folder.
  explicit Share(std::unique_ptr<smb::transfer::Share> smb);
  Share(Share&&) noexcept;
  Share& operator=(Share&&) noexcept;
  ~Share();

  // What this target can do (nothing once closed).
  Capabilities capabilities() const;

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
  // Opens an SMB target folder: its path checked, logged in and its share connected (smb::connect, whose
  // errors these are); the folder itself is not opened here.
  static std::expected<Share, ProbeError> open_smb(const kw_platform::smb2::Unc& target, std::uint16_t port,
                                                   std::string_view user, std::string password);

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

  // Whether removals are permitted on the target. Only where the capabilities hold `connection_test`; "invalid"
  // elsewhere (SMB targets are checked by their own target check).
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
  // Many stages, digests or moves at once, each item as its single call (with progress where it has one): one
  // result per item for a leading part of the items, at least one; the caller asks again for the rest. Kinds
  // that keep requests in flight answer a whole batch in a few round trips; the others call item by item.
  std::vector<Result<void>> stage_many(std::span<const StageUpload> items, const Progress& progress);
  std::vector<Result<std::optional<Digest>>> digest_many(std::span<const std::string> paths);
  std::vector<Result<void>> publish_many(std::span<const Move> moves, const Progress& progress);
  Result<void> archive(std::string_view current, std::string_view companion, std::string_view history,
                       const Digest& previous);
  Result<void> permissions(std::string_view path, const Digest& digest, std::uint32_t mode);

  // Deletes one stored version after proving its content; `before_delete` runs after the proof and right before
  // the deletion (the cleanup announces the removal there); when it refuses, nothing is deleted and the removal
  // fails with "cancelled". Only where the target's capabilities permit removals ("unsupported" elsewhere).
  Result<void> remove_backup(std::string_view location, const Digest& digest, const BeforeDelete& before_delete);
  // As remove_backup, with the check that the file is gone left to confirm_removed: one look for a whole batch of
  // removals where the kind looks at all (SMB lists each folder once instead of asking for every name).
  Result<void> remove_backup_unconfirmed(std::string_view location, const Digest& digest,
                                         const BeforeDelete& before_delete);
  // Conflict when one of the locations (removed by remove_backup_unconfirmed) still holds a file.
  Result<void> confirm_removed(std::span<const std::string> locations);

  // Stages small files many at a time where the target's capabilities say `batched_stage` ("invalid" elsewhere).
  Result<void> stage_batch(std::span<const StageItem> items);

  // The concrete backends, for tests alone: the SMB connection (to inject faults into its client) and the device
  // server's client (to see the address it was opened at). Nothing on other kinds.
  smb::transfer::Share* smb();
  server::Server* server();

 private:
  // The checks every removal passes first: the path, an open share, a kind that permits removals.
  Result<void> may_remove(std::string_view location) const;
  std::unique_ptr<Backend> backend_;
};

}  // namespace kw_storage
