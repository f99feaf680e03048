#pragma once
// "Channel two": a raw SFTP session of our own beside libssh2's high-level one, for the requests libssh2 cannot
// make — reading the server's extension list (INIT/VERSION), REALPATH, OpenSSH's posix-rename extension — and
// for file transfers whose requests are kept in flight together: libssh2 waits for each answer before it sends
// the next request, so a small file cost one round trip per request (see sftp_io.cpp). Removals and moves go here
// too, so that they come behind the transfers' closes (see RawSftp::posix_rename).
// The codec is pure (packets in and out as bytes); RawSftp runs it over one SSH channel.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct _LIBSSH2_CHANNEL;

namespace kw_storage::direct::files::raw {

inline constexpr std::uint8_t kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLstat = 7,
                             kRemove = 13, kRealpath = 16, kRename = 18, kStatus = 101, kHandle = 102, kData = 103,
                             kName = 104, kAttrs = 105, kExtended = 200;
// OPEN flags and STATUS codes of version 3.
inline constexpr std::uint32_t kOpenRead = 0x01, kOpenWrite = 0x02, kOpenCreate = 0x08, kOpenExclusive = 0x20;
inline constexpr std::uint32_t kOk = 0, kEof = 1, kNoSuchFile = 2;
inline constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
// Larger packets than any answer we ask for are refused instead of buffered.
inline constexpr std::uint32_t kMaxPacket = 256 * 1024;

// Whole packets: 4-byte big-endian length, type, body.
std::vector<std::uint8_t> init_packet();
std::vector<std::uint8_t> realpath_packet(std::uint32_t id, std::string_view path);
// The plain RENAME of version 3, which the server refuses onto an existing file.
std::vector<std::uint8_t> rename_packet(std::uint32_t id, std::string_view from, std::string_view to);
std::vector<std::uint8_t> posix_rename_packet(std::uint32_t id, std::string_view from, std::string_view to);
// OPEN with `flags`; a created file gets `permissions` (nullopt: no attributes sent).
std::vector<std::uint8_t> open_packet(std::uint32_t id, std::string_view path, std::uint32_t flags,
                                      std::optional<std::uint32_t> permissions);
std::vector<std::uint8_t> lstat_packet(std::uint32_t id, std::string_view path);
std::vector<std::uint8_t> remove_packet(std::uint32_t id, std::string_view path);
std::vector<std::uint8_t> close_packet(std::uint32_t id, std::string_view handle);
std::vector<std::uint8_t> read_packet(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                                      std::uint32_t length);
std::vector<std::uint8_t> write_packet(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                                       std::span<const std::uint8_t> data);

// A received packet without its length field.
struct Packet {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> body;
};

// The extension names of a VERSION body; nullopt when malformed.
std::optional<std::vector<std::string>> version_extensions(std::span<const std::uint8_t> body);
// The first file name of a NAME answer to request `id`; nullopt for a status, an empty list or anything else.
std::optional<std::string> first_name(const Packet& p, std::uint32_t id);
// True for a STATUS answer to `id` with code 0 (OK).
bool status_ok(const Packet& p, std::uint32_t id);
// The request id an answer belongs to; nullopt for a packet too short to carry one.
std::optional<std::uint32_t> answer_id(const Packet& p);
// The code of a STATUS answer to `id`; nullopt for anything else.
std::optional<std::uint32_t> status_code(const Packet& p, std::uint32_t id);
// The handle of a HANDLE answer to `id`; nullopt for anything else.
std::optional<std::string> handle_of(const Packet& p, std::uint32_t id);
// The bytes of a DATA answer to `id` (a view into `p`); nullopt for anything else.
std::optional<std::span<const std::uint8_t>> data_of(const Packet& p, std::uint32_t id);
// The attributes of an ATTRS answer to `id` that matter here; nullopt for anything else or a malformed answer.
struct Attributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;
};
std::optional<Attributes> attributes_of(const Packet& p, std::uint32_t id);

// The server path made canonical by REALPATH with all trailing "/" removed ("/" itself gives "").
std::string strip_trailing_slashes(std::string path);

// One raw SFTP session on an SSH channel whose "sftp" subsystem is already started. Not thread-safe: the owner
// serialises calls together with every other use of the SSH session.
class RawSftp {
 public:
  explicit RawSftp(_LIBSSH2_CHANNEL* channel) : channel_(channel) {}

  // INIT/VERSION; the announced extension names.
  std::expected<std::vector<std::string>, int> start();
  std::expected<std::string, int> realpath(std::string_view path);
  // Name changes, each answered by a status: posix-rename replaces an existing destination; the plain rename of
  // version 3 refuses one. They go on this channel, behind whatever it still has queued or in flight: the server
  // carries out one session's requests in the order they come, so the close of a handle sent earlier (which
  // nobody waits for) is done before the file's name changes. A handle still open there would make some servers
  // refuse the step, and a close still on its way on another channel could come after it.
  std::expected<void, int> posix_rename(std::string_view from, std::string_view to);
  std::expected<void, int> rename(std::string_view from, std::string_view to);
  std::expected<void, int> remove(std::string_view path);

  // Requests in flight: `id()` numbers the next one, `send` queues it without waiting, `answer` waits for the
  // answer to one id (answers to other ids that come first are kept for their own call), and `forget` drops an
  // answer nobody needs (a read handle's close) whenever it arrives. Queued requests go out together before
  // anything is waited for, or once they fill a packet: many small requests then cost one SSH packet (one
  // cipher and MAC set-up, one system call) instead of one each, on both sides.
  std::uint32_t id() { return next_id_++; }
  std::expected<void, int> send(const std::vector<std::uint8_t>& packet);
  std::expected<Packet, int> answer(std::uint32_t id);
  void forget(std::uint32_t id) {
    // An answer already kept would otherwise stay for good, and kept answers are capped.
    if (early_.erase(id) == 0) forgotten_.insert(id);
  }

 private:
  std::expected<Packet, int> receive();
  std::expected<void, int> flush();
  // Sends `packet` (request `id`) and waits for its status: OK or the failure.
  std::expected<void, int> status_request(std::uint32_t id, const std::vector<std::uint8_t>& packet);
  // Requests that may have gone out in part, or not at all, leave the server and us out of step: once that
  // happened (or the channel ended), the session is of no further use and every call fails with this.
  std::unexpected<int> broke(int error) {
    broken_ = error;
    return std::unexpected(error);
  }

  // About what the server takes in one channel packet.
  static constexpr std::size_t kOutbox = 32 * 1024;
  std::vector<std::uint8_t> outbox_;

  // Bytes received and not yet cut into packets: inbox_[taken_, end_). Room for the largest packet and more.
  static constexpr std::size_t kInbox = 2 * kMaxPacket;
  std::vector<std::uint8_t> inbox_;
  std::size_t taken_ = 0, end_ = 0;

  _LIBSSH2_CHANNEL* channel_;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, Packet> early_;
  std::set<std::uint32_t> forgotten_;
  std::optional<int> broken_;
};

}  // namespace kw_storage::direct::files::raw
