#pragma once
// NTLMv2 (the client side): NEGOTIATE, CHALLENGE parsing, AUTHENTICATE with MIC, and the NTLM message signature
// that SPNEGO's mechListMIC needs.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/smb2/src/crypto.hpp"

namespace kw_platform::smb2::ntlm {

using crypto::Bytes;
using crypto::Key16;
using crypto::View;

inline constexpr std::uint32_t NEGOTIATE_UNICODE = 0x00000001;
inline constexpr std::uint32_t REQUEST_TARGET = 0x00000004;
inline constexpr std::uint32_t NEGOTIATE_SIGN = 0x00000010;
inline constexpr std::uint32_t NEGOTIATE_SEAL = 0x00000020;
inline constexpr std::uint32_t NEGOTIATE_NTLM = 0x00000200;
inline constexpr std::uint32_t NEGOTIATE_ALWAYS_SIGN = 0x00008000;
inline constexpr std::uint32_t NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
inline constexpr std::uint32_t NEGOTIATE_TARGET_INFO = 0x00800000;
inline constexpr std::uint32_t NEGOTIATE_VERSION = 0x02000000;
inline constexpr std::uint32_t NEGOTIATE_128 = 0x20000000;
inline constexpr std::uint32_t NEGOTIATE_KEY_EXCH = 0x40000000;
inline constexpr std::uint32_t NEGOTIATE_56 = 0x80000000;

inline constexpr std::uint32_t CLIENT_FLAGS = NEGOTIATE_UNICODE | REQUEST_TARGET | NEGOTIATE_SIGN | NEGOTIATE_NTLM |
                                              NEGOTIATE_ALWAYS_SIGN | NEGOTIATE_EXTENDED_SESSIONSECURITY |
                                              NEGOTIATE_VERSION | NEGOTIATE_128 | NEGOTIATE_KEY_EXCH | NEGOTIATE_56;

Bytes negotiate_message(std::uint32_t flags = CLIENT_FLAGS);

struct Challenge {
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 8> server_challenge{};
  Bytes target_info;                     // AV pairs as sent (validated: well-formed, ends with MsvAvEOL)
  std::optional<std::uint64_t> timestamp;  // MsvAvTimestamp
};
// nullopt when the message is malformed (bad signature/type, fields outside the message, broken AV pairs).
std::optional<Challenge> parse_challenge(View message);

// NTOWFv2: HMAC_MD5(MD4(UTF-16(password)), UTF-16(upper(user) + domain)). nullopt for invalid UTF-8.
std::optional<Key16> ntowfv2(std::string_view password, std::string_view user, std::string_view domain);

struct Inputs {
  std::string_view user, domain, workstation;
  Key16 response_key;                     // ntowfv2(...)
  std::array<std::uint8_t, 8> client_challenge{};
  Key16 random_session_key{};             // becomes the exported session key with KEY_EXCH
  std::uint64_t now = 0;                  // FILETIME used when the challenge has no timestamp
};

struct Authenticate {
  Bytes message;
  Key16 exported_session_key{};
  std::uint32_t flags = 0;
  bool has_mic = false;
};
// nullopt for invalid UTF-8 in the names.
std::optional<Authenticate> authenticate(View negotiate_msg, View challenge_msg, const Challenge& challenge,
                                         const Inputs& in);

// The pieces of NTLMv2 the tests check against published vectors.
struct V2 {
  Key16 nt_proof;
  Bytes nt_response;  // NTProofStr || temp
  Bytes lm_response;  // 24 bytes
  Key16 session_base_key;
};
V2 compute_v2(const Key16& response_key, const std::array<std::uint8_t, 8>& server_challenge,
              const std::array<std::uint8_t, 8>& client_challenge, std::uint64_t time, View av_pairs, bool lm_zero);

// Session security (extended session security, 128-bit): signing and sealing keys for one direction, and the
// message signature as SPNEGO's mechListMIC uses it.
class Security {
 public:
  Security(const Key16& exported_session_key, bool client_to_server, bool key_exch);
  ~Security() { crypto::wipe(sign_key_); }
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;
  std::array<std::uint8_t, 16> sign(View message);  // uses and advances the sequence number
 private:
  Key16 sign_key_;
  crypto::Rc4 seal_;
  bool key_exch_;
  std::uint32_t seq_ = 0;
};

}  // namespace kw_platform::smb2::ntlm
