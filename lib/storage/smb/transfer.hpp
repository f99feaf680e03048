#pragma once
// A logged-in SMB connection to one target folder and the file primitives every SMB operation is built from:
// joining relative paths, opening a stored file, staging files, folders, block writes and digests.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/blake3.hpp"
#include "platform/smb2/client.hpp"
#include "storage/error.hpp"

namespace kw_storage::smb::transfer {

template <class T>
using Result = std::expected<T, TransferError>;

// One open file on the share. It closes itself when dropped (the result is then ignored); call close() to learn it.
// It refers to the share's connection and must not outlive the share.
class OpenFile {
 public:
  OpenFile(kw_platform::smb2::Connection& connection, kw_platform::smb2::File file)
      : connection_(&connection), file_(file) {}
  OpenFile(OpenFile&& o) noexcept
      : connection_(o.connection_), file_(o.file_), open_(o.open_), head_(std::move(o.head_)) {
    o.open_ = false;
  }
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  const kw_platform::smb2::File& handle() const { return file_; }
  kw_platform::smb2::Connection& connection() const { return *connection_; }
  // End of file as the server reported it at open.
  std::uint64_t size() const { return file_.info.end_of_file; }
  bool is_open() const { return open_; }
  // The handle is gone afterwards whatever the answer.
  kw_platform::smb2::Result<void> close();
  // The steps on this handle in one message, the last of them a Close; the handle is gone afterwards whatever the
  // answers.
  kw_platform::smb2::Result<std::vector<kw_platform::smb2::StepResult>> finish(
      std::span<const kw_platform::smb2::Step> steps);
  // `finish` for many files of one connection, one chain each, their messages in flight together: the answers for a
  // leading part of the files (Connection::compounds). The files of the chains answered are closed; the others are
  // still open and close when dropped.
  static kw_platform::smb2::Compounds finish_all(std::span<OpenFile* const> files,
                                                 std::span<const std::vector<kw_platform::smb2::Step>> chains);

  // The file's first bytes as read in the same message as the open (the whole of a small file), or the read's
  // failure; `stream` starts from them. Nothing when the open read nothing.
  using Head = std::optional<kw_platform::smb2::Result<std::vector<std::uint8_t>>>;
  void set_head(Head head) { head_ = std::move(head); }
  const Head& head() const { return head_; }

 private:
  kw_platform::smb2::Connection* connection_;
  kw_platform::smb2::File file_;
  bool open_ = true;
  Head head_;
};

struct Share {
  kw_platform::smb2::Unc unc;                          // the configured target folder, never changed
  std::unique_ptr<kw_platform::smb2::Client> connection;  // logged in, tree connected to unc's share

  static Share make(kw_platform::smb2::Unc unc, kw_platform::smb2::Client client);

  // The full path on the server: the target folder followed by the relative path ("/" becomes "\").
  Result<kw_platform::smb2::Unc> path(std::string_view relative) const;
  // Nothing only when the server says STATUS_OBJECT_NAME_NOT_FOUND; a missing parent folder is an error. The first
  // block of the file travels with the open (OpenFile::head).
  Result<std::optional<OpenFile>> reader(std::string_view relative, bool for_removal);
  // Many readers at once, their messages in flight together: one answer per path, in order, for a leading part of
  // the paths (at least one): the answers end before a path whose messages could not go out for want of credits or
  // whose answers were lost with the connection, and the caller asks again for the rest. An invalid path is refused
  // there unsent.
  std::vector<Result<std::optional<OpenFile>>> readers(std::span<const std::string_view> relatives, bool for_removal);
  // Removes a staging file (".kelpwick/<task>/temporary/<name>") through its own handle; success when there is none.
  Result<void> discard_stage(std::string_view relative);
  // A new, empty staging file open for writing; a left-over one is removed first.
  Result<OpenFile> create_stage(std::string_view relative);
  // A whole small stage in one message: created as by create_stage, `bytes` written at offset 0, flushed when
  // `proven` (the caller's digest of the bytes matched; otherwise the result is "checksum" and nothing is flushed),
  // closed. Failures in the order the separate steps give them: create, write, checksum, flush, close.
  Result<void> write_stage(std::string_view relative, std::span<const std::uint8_t> bytes, bool proven);
  // Many whole small stages as write_stage writes each, their messages in flight together: one answer per stage, in
  // order, for a leading part of them (as readers).
  struct StageWrite {
    std::string_view relative;
    std::span<const std::uint8_t> bytes;
    bool proven = true;
  };
  std::vector<Result<void>> write_stages(std::span<const StageWrite> stages);
  // The staging file created (FILE_CREATE) with `then` run on it in the same message. A left-over file is removed
  // through its own handle and the whole sent again. The file, and the answers to `then`.
  struct Staged {
    kw_platform::smb2::File file;
    std::vector<kw_platform::smb2::StepResult> then;
  };
  Result<Staged> stage_chain(std::string_view relative, std::span<const kw_platform::smb2::Step> then);
  // Many stage_chain at once, their messages in flight together: one answer per request, in order, for a leading
  // part of them (as readers; a path outside the staging area is Invalid there, and nothing is sent for it).
  struct StageRequest {
    std::string_view relative;
    std::span<const kw_platform::smb2::Step> then;
  };
  std::vector<Result<Staged>> stage_chains(std::span<const StageRequest> requests);
  // FILE_OPEN requires the folder, FILE_OPEN_IF creates it when missing.
  Result<void> open_directory(std::string_view relative, kw_platform::smb2::Disposition disposition);
  // The names in a folder ("" is the target folder) that match the pattern as the server matches it, ASCII letters
  // folded to lower case (ascii_fold).
  Result<std::unordered_set<std::string>> names(std::string_view relative_folder, std::string_view pattern = "*");
  // BLAKE3 of the stored file; nothing when it does not exist.
  Result<std::optional<kw_base::blake3::Digest>> digest(std::string_view relative);
  // Many digests at once, the messages of the files of at most one block in flight together (a larger file is read
  // through its own reader afterwards): one answer per path, in order, for a leading part of the paths (as readers).
  std::vector<Result<std::optional<kw_base::blake3::Digest>>> digests(
      std::span<const std::string_view> relatives);
  // Ends the session and the connection.
  kw_platform::smb2::Result<void> close();
};

// The name with its ASCII letters in lower case: how a server that ignores case matches ASCII names.
std::string ascii_fold(std::string_view name);

// The create request for a folder: list access, shared for reading, writing and deleting, with the disposition.
kw_platform::smb2::CreateRequest folder_request(kw_platform::smb2::Disposition disposition);

// Writes all the bytes at the offset in one client write.
Result<void> write_block(OpenFile& file, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// Reads the file from the start to the size announced at open, through the one buffer, handing each block with its
// offset to `sink` (when given) before hashing it; the copy and download operations write it elsewhere there.
// Does not close the file.
using BlockSink = std::function<Result<void>(std::span<const std::uint8_t> block, std::uint64_t offset)>;
Result<kw_base::blake3::Digest> stream(OpenFile& from, std::span<std::uint8_t> buffer, const BlockSink& sink = {});

}  // namespace kw_storage::smb::transfer
