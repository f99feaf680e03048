#pragma once
// SMB2 message layouts: the 64-byte header, request bodies and strict parsers of every response we use. Parsers take
// the whole message (header included, since offsets count from the header) and check every length and offset
// against it: a reply that does not fit is refused, never read past.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/smb2/client.hpp"
#include "platform/smb2/src/wire.hpp"

namespace kw_platform::smb2::msg {

using wire::Bytes;
using wire::View;

enum Command : std::uint16_t {
  NEGOTIATE = 0, SESSION_SETUP = 1, LOGOFF = 2, TREE_CONNECT = 3, TREE_DISCONNECT = 4, CREATE = 5, CLOSE = 6,
  FLUSH = 7, READ = 8, WRITE = 9, LOCK = 10, IOCTL = 11, CANCEL = 12, ECHO = 13, QUERY_DIRECTORY = 14,
  CHANGE_NOTIFY = 15, QUERY_INFO = 16, SET_INFO = 17, OPLOCK_BREAK = 18,
};
const char* command_name(std::uint16_t c);

inline constexpr std::size_t HEADER = 64;
inline constexpr std::uint32_t FLAG_RESPONSE = 0x1, FLAG_ASYNC = 0x2, FLAG_RELATED = 0x4, FLAG_SIGNED = 0x8,
                               FLAG_DFS = 0x10000000;
inline constexpr std::uint16_t SIGNING_ENABLED = 0x1, SIGNING_REQUIRED = 0x2;
inline constexpr std::uint32_t CAP_DFS = 0x1, CAP_LARGE_MTU = 0x4, CAP_ENCRYPTION = 0x40;
inline constexpr std::uint16_t SESSION_FLAG_IS_GUEST = 0x1, SESSION_FLAG_IS_NULL = 0x2,
                               SESSION_FLAG_ENCRYPT_DATA = 0x4;
inline constexpr std::uint32_t SHAREFLAG_ENCRYPT_DATA = 0x8000;
inline constexpr std::uint32_t FSCTL_VALIDATE_NEGOTIATE_INFO = 0x00140204;
inline constexpr std::uint64_t NO_MESSAGE_ID = 0xFFFFFFFFFFFFFFFFull;

struct Header {
  std::uint16_t credit_charge = 0;
  std::uint32_t status = 0;
  std::uint16_t command = 0;
  std::uint16_t credits = 0;  // request / granted
  std::uint32_t flags = 0;
  std::uint32_t next_command = 0;
  std::uint64_t message_id = 0;
  std::uint64_t async_id = 0;  // when FLAG_ASYNC
  std::uint32_t tree_id = 0;   // when not FLAG_ASYNC
  std::uint64_t session_id = 0;
};
std::optional<Header> parse_header(View message);
// Writes the header into the first 64 bytes of message (signature zeroed).
void put_header(std::span<std::uint8_t> message, const Header& h);

// A request under construction: 64 bytes reserved for the header, then the body written after it.
struct Request {
  std::uint16_t command = 0;
  std::uint32_t tree_id = 0;
  bool encrypt = false;
  bool related = false;       // in a compound: acts on the file the request before it opened or used
  std::uint32_t payload = 0;  // bytes that decide the credit charge (READ length, WRITE length, output size)
  wire::Writer w;
  View tail;  // bytes sent after w without being copied (WRITE data); they must outlive the send
  Request(std::uint16_t c, std::uint32_t tree = 0) : command(c), tree_id(tree) { w.buf.resize(HEADER); }
};

// --- NEGOTIATE
struct NegotiateOffer {
  std::vector<std::uint16_t> dialects;
  std::uint16_t security_mode = SIGNING_ENABLED;
  std::uint32_t capabilities = 0;
  std::array<std::uint8_t, 16> client_guid{};
  std::array<std::uint8_t, 32> salt{};  // used when 3.1.1 is offered
};
Request negotiate_request(const NegotiateOffer& offer);

struct NegotiateReply {
  std::uint16_t security_mode = 0;
  std::uint16_t dialect = 0;
  std::array<std::uint8_t, 16> server_guid{};
  std::uint32_t capabilities = 0;
  std::uint32_t max_transact = 0, max_read = 0, max_write = 0;
  Bytes security_blob;
  // 3.1.1 contexts
  bool preauth_sha512 = false;
  std::optional<std::uint16_t> cipher;     // 0 = none chosen
  std::optional<std::uint16_t> signing;    // signing algorithm id
};
std::optional<NegotiateReply> parse_negotiate(View message);

// --- SESSION_SETUP
Request session_setup_request(View security_blob, std::uint16_t security_mode);
struct SessionSetupReply {
  std::uint16_t flags = 0;
  Bytes blob;
};
std::optional<SessionSetupReply> parse_session_setup(View message);

// --- TREE_CONNECT / TREE_DISCONNECT / LOGOFF / FLUSH (fixed small bodies)
Request tree_connect_request(View unc_utf16);
std::optional<Tree> parse_tree_connect(View message);
Request simple_request(std::uint16_t command, std::uint32_t tree_id);  // TREE_DISCONNECT, LOGOFF (4-byte body)
bool parse_simple(View message);                                        // 4-byte body (also FLUSH)
Request flush_request(const File& f);

// --- CREATE / CLOSE
Request create_request(std::uint32_t tree_id, View name_utf16, const CreateRequest& r);
struct CreateReply {
  FileId id;
  CreateInfo info;
};
std::optional<CreateReply> parse_create(View message);
Request close_request(const File& f);
Request echo_request();
std::optional<CloseInfo> parse_close(View message);

// --- READ / WRITE
Request read_request(const File& f, std::uint64_t offset, std::uint32_t length);
std::optional<View> parse_read(View message, std::uint32_t max_length);  // the data
Request write_request(const File& f, std::uint64_t offset, View data);
std::optional<std::uint32_t> parse_write(View message);  // count

// --- QUERY_DIRECTORY
inline constexpr std::uint8_t FILE_DIRECTORY_INFORMATION = 1;
inline constexpr std::uint8_t RESTART_SCANS = 0x1;
Request query_directory_request(const File& dir, View pattern_utf16, std::uint8_t flags, std::uint32_t output);
std::optional<View> parse_buffer_reply(View message, std::uint32_t max_length);  // QUERY_DIRECTORY, QUERY_INFO
std::optional<std::vector<DirEntry>> parse_directory_entries(View buffer);

// --- QUERY_INFO / SET_INFO
inline constexpr std::uint8_t INFO_FILE = 1;
inline constexpr std::uint8_t FILE_BASIC = 4, FILE_STANDARD = 5, FILE_RENAME = 10, FILE_DISPOSITION = 13,
                              FILE_ALL = 18, FILE_END_OF_FILE = 20;
Request query_info_request(const File& f, std::uint8_t info_type, std::uint8_t info_class, std::uint32_t output);
std::optional<BasicInfo> parse_basic(View buffer);
std::optional<StandardInfo> parse_standard(View buffer);
std::optional<AllInfo> parse_all(View buffer);
Request set_info_request(const File& f, std::uint8_t info_type, std::uint8_t info_class, View data);
bool parse_set_info(View message);
Bytes rename_info(View new_name_utf16, bool replace_if_exists);
Bytes basic_info(const BasicInfo& b);

// --- IOCTL
Request ioctl_request(std::uint32_t tree_id, const FileId& id, std::uint32_t ctl_code, View input,
                      std::uint32_t max_output, bool is_fsctl);
struct IoctlReply {
  std::uint32_t ctl_code = 0;
  FileId id;
  View output;
};
std::optional<IoctlReply> parse_ioctl(View message);

// Every response parser above, by command: for the fuzz target (any input, no crash, no over-read).
bool parse_any(View message);

}  // namespace kw_platform::smb2::msg
