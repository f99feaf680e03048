#pragma once
// The disk shares of a server, asked of its Server Service: the named pipe "srvsvc" on IPC$, one DCE/RPC bind, one
// NetrShareEnum at level 1, and a strict reader of the NDR answer. Every reply is taken apart defensively: anything
// that breaks a rule is the one error invalid(), never a guess and never a partial list.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/smb2/client.hpp"

namespace kw_storage::smb::shares {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// Packet types of the connection-oriented protocol that we send or accept.
inline constexpr std::uint8_t kRequest = 0;
inline constexpr std::uint8_t kResponse = 2;
inline constexpr std::uint8_t kFault = 3;
inline constexpr std::uint8_t kBind = 11;
inline constexpr std::uint8_t kBindAck = 12;
inline constexpr std::uint8_t kFirstFragment = 0x01;
inline constexpr std::uint8_t kLastFragment = 0x02;
inline constexpr std::size_t kHeaderSize = 16;

inline constexpr std::uint32_t kMaxEntries = 4096;
inline constexpr std::uint32_t kMaxUnits = 32768;  // UTF-16 code units of one string, terminator included
inline constexpr std::uint32_t kMaxOutput = 65'535;

// "Invalid or incomplete share list": the client's error kind for malformed messages, with exactly that text.
kw_platform::smb2::Error invalid();

// What follows the 16-byte header of the bind (56 bytes) and of the NetrShareEnum request (40 bytes).
Bytes bind_content();
Bytes request_content();
// The 16-byte header (version 5.0, first and last fragment, little-endian data, no authentication) and the content.
Bytes encode(std::uint8_t ptype, View content, std::uint32_t call_id);

// A decoded connection-oriented packet.
struct Packet {
  std::uint8_t ptype = 0;
  std::uint8_t flags = 0;
  std::array<std::uint8_t, 4> drep{};
  std::uint32_t call_id = 0;
  Bytes content;          // after the header, up to frag_length
  bool trailing = false;  // more bytes followed the first fragment (a second fragment)
};
// Fails (the client's Malformed error) when the bytes are not a version 5.0 packet whose frag_length fits.
kw_platform::smb2::Result<Packet> decode(View bytes);
// The reply must answer call_id, with little-endian data, in one fragment; otherwise invalid().
kw_platform::smb2::Result<Packet> check_reply(Packet reply, std::uint32_t call_id);
// A bind acknowledgement whose first result accepts NDR version 2.
bool bind_accepted(const Packet& reply);
// The stub of a response packet; nothing for a fault or any other packet.
std::optional<View> response_stub(const Packet& reply);

// A read position in a reply stub.
struct Cursor {
  View bytes;
  std::size_t pos = 0;
  std::size_t remaining() const { return bytes.size() - pos; }
};
// One conformant varying UTF-16 string with its padding to 4 bytes; the position advances past both on success.
std::optional<std::string> text(Cursor& at);
// The disk share names of a NetrShareEnum level-1 reply stub, in the reply's order; nothing when a rule is broken.
std::optional<std::vector<std::string>> parse(View stub);

// Sends content as one packet on the pipe through FSCTL_PIPE_TRANSCEIVE and checks the reply's framing.
kw_platform::smb2::Result<Packet> call(kw_platform::smb2::Connection& connection, const kw_platform::smb2::File& pipe,
                                       std::uint8_t ptype, View content, std::uint32_t call_id);
// The whole exchange on a client logged in to the server's IPC$ share.
kw_platform::smb2::Result<std::vector<std::string>> list(kw_platform::smb2::Client& client);

}  // namespace kw_storage::smb::shares
