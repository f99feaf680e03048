#pragma once
// "Channel two": a raw SFTP session of our own beside libssh2's high-level one, for the requests libssh2 cannot
// make — reading the server's extension list (INIT/VERSION), REALPATH, and OpenSSH's posix-rename extension.
// The codec is pure (packets in and out as bytes); RawSftp runs it over one SSH channel.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct _LIBSSH2_CHANNEL;

namespace kw_storage::direct::files::raw {

inline constexpr std::uint8_t kInit = 1, kVersion = 2, kRealpath = 16, kStatus = 101, kName = 104, kExtended = 200;
inline constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
// Larger packets than any answer we ask for are refused instead of buffered.
inline constexpr std::uint32_t kMaxPacket = 256 * 1024;

// Whole packets: 4-byte big-endian length, type, body.
std::vector<std::uint8_t> init_packet();
std::vector<std::uint8_t> realpath_packet(std::uint32_t id, std::string_view path);
std::vector<std::uint8_t> posix_rename_packet(std::uint32_t id, std::string_view from, std::string_view to);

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
  // posix-rename: replaces an existing destination.
  std::expected<void, int> posix_rename(std::string_view from, std::string_view to);

 private:
  std::expected<void, int> send(const std::vector<std::uint8_t>& packet);
  std::expected<Packet, int> receive();

  _LIBSSH2_CHANNEL* channel_;
  std::uint32_t next_id_ = 1;
};

}  // namespace kw_storage::direct::files::raw
