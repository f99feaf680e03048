#pragma once
// The SFTP side of `Files`: one SSH connection (libssh2) with two SFTP channels — libssh2's high-level session
// (channel one) and our raw session (channel two, sftp_raw.hpp) — and the canonical root of the target folder.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "storage/direct/backend.hpp"
#include "storage/direct/files/files.hpp"
#include "storage/direct/files/sftp_raw.hpp"

struct _LIBSSH2_SESSION;
struct _LIBSSH2_SFTP;
struct _LIBSSH2_CHANNEL;

namespace kw_storage::direct::files {

// Time limits: the same as the FTP control connection, and a keep-alive so that an idle connection between
// operations is noticed (and kept open through middleboxes) instead of hanging the next request.
inline constexpr std::chrono::seconds kSshConnectLimit{15};
inline constexpr std::chrono::seconds kSshReplyLimit{30};
inline constexpr std::chrono::seconds kSshKeepAlive{15};

// Transfers keep this many requests of one chunk each in flight (1 MiB; with 64 KiB outstanding uploads ran at
// about half the speed of OpenSSH's client). It stays below libssh2's channel window, so the answers to all the
// reads in flight fit in it.
inline constexpr std::size_t kSftpChunk = 64 * 1024;
inline constexpr std::size_t kSftpInFlight = 16;
// A read past a file's known size (to see its end) asks for this much.
inline constexpr std::size_t kSftpTailRead = 4096;

// "SHA256:" and the unpadded standard base64 of the digest: OpenSSH's text form of a host-key fingerprint.
std::string fingerprint_text(std::span<const std::uint8_t, 32> sha256);
// Exact comparison: same length, same bytes (letter case, padding and spaces all count).
bool host_key_matches(std::span<const std::uint8_t, 32> sha256, std::string_view configured);

// The SFTP user field "login|fingerprint", split at the first "|"; nullopt when the form is wrong.
struct SftpUser {
  std::string login;
  std::string fingerprint;
};
std::optional<SftpUser> split_sftp_user(std::string_view user);

// Many small files at once (sftp_batch.cpp): what each of them came to, and whether the connection failed during
// the batch (then every result from there on is that failure, and nothing more should be tried on it).
template <class T>
struct Batch {
  std::vector<Result<T>> results;
  bool broken = false;
};

// One upload of a batch: the exclusive create of `relative` with the bytes `feed` hands out, at most kSftpChunk.
struct SmallPut {
  std::string_view relative;
  const Feed& feed;
};

// What a batch read found at one path: nothing there, its whole content, or a file to be read on its own (larger
// than one chunk, no size given, or changing while it was read).
struct SmallRead {
  enum class Found { Missing, Whole, Alone };
  Found found = Found::Missing;
  std::vector<std::uint8_t> bytes;
};

// One rename of a batch, as the arguments of `Sftp::rename`.
struct Rename {
  std::string_view from;
  std::string_view to;
  bool replace = false;
};

class Sftp {
 public:
  static Result<std::unique_ptr<Sftp>> open(const Address& address, std::string_view folder, const SftpUser& user,
                                            const std::string& password);
  Sftp(const Sftp&) = delete;
  ~Sftp();

  // The server's canonical path of the target folder without trailing "/" ("" for the server root).
  const std::string& root() const { return root_; }
  std::string server_path(std::string_view relative) const;

  // Exclusive create: an existing file is never replaced (the server's refusal is "transfer").
  Result<void> put(std::string_view relative, LocalFile& source);
  Result<void> put(std::string_view relative, const Feed& feed);
  Result<std::optional<ETag>> fetch(std::string_view relative, const Sink& sink);
  Result<void> remove(std::string_view relative);
  Result<void> rename(std::string_view from, std::string_view to, bool replace);

  // The same for many files with all their requests in flight together: about two round trips for a batch of
  // uploads or reads, one for renames, instead of as many per file.
  Batch<void> put_small(std::span<const SmallPut> items);
  // `likely_missing`: most paths are expected to hold nothing (a destination before its move), so each is first
  // asked for with an lstat alone, and only what is there is then read.
  Batch<SmallRead> fetch_small(std::span<const std::string> relatives, bool likely_missing);
  Batch<void> rename_many(std::span<const Rename> items);
  Result<std::vector<std::string>> folders();
  Result<void> make_folder(std::string_view relative);
  Result<void> directory(std::string_view relative, bool create);

 private:
  Sftp() = default;
  // Locks the session for one operation; fails when the server's host key changed since the handshake.
  Result<std::unique_lock<std::mutex>> lock_session();
  // nullopt: the path does not exist. Otherwise whether lstat says it is a regular file / a folder.
  enum class Kind { Missing, File, Folder, Other };
  // The kind of what is at the path; for a file also its size, where the server gives one.
  Result<Kind> kind_of(const std::string& server_path, std::optional<std::uint64_t>* size = nullptr);
  void keep_alive_loop();

  int socket_ = -1;
  _LIBSSH2_SESSION* session_ = nullptr;
  _LIBSSH2_SFTP* sftp_ = nullptr;
  _LIBSSH2_CHANNEL* channel_two_ = nullptr;
  std::unique_ptr<raw::RawSftp> raw_;
  std::string fingerprint_;
  std::string root_;

  std::mutex session_mutex_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point last_used_ = std::chrono::steady_clock::now();
  std::thread keep_alive_;
};

}  // namespace kw_storage::direct::files
