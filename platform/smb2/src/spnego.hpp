#pragma once
// SPNEGO (RFC 4178) around NTLMSSP, DER written and read by hand. The reader accepts only definite lengths that fit
// their enclosing element and refuses anything it cannot account for.
#include <cstdint>
#include <optional>

#include "platform/smb2/src/crypto.hpp"

namespace kw_platform::smb2::spnego {

using crypto::Bytes;
using crypto::View;

// DER of MechTypeList holding only NTLMSSP: what the mechListMIC covers.
Bytes mech_type_list();
// GSS-API InitialContextToken with NegTokenInit { mechTypes = NTLMSSP, mechToken = ntlm_negotiate }.
Bytes init_token(View ntlm_negotiate);
// NegTokenResp { responseToken = ntlm_authenticate, mechListMIC = mic (when not empty) }.
Bytes response_token(View ntlm_authenticate, View mic);

// The server's NegTokenInit(2) in the NEGOTIATE response: true when NTLMSSP is among its mechanisms (an empty
// blob, which some servers send, counts as true); nullopt when it is malformed.
std::optional<bool> offers_ntlm(View server_init);

enum class State : std::uint8_t { AcceptCompleted = 0, AcceptIncomplete = 1, Reject = 2, RequestMic = 3, Absent = 255 };
struct Response {
  State state = State::Absent;
  bool mech_is_ntlm = true;  // supportedMech absent or NTLMSSP
  std::optional<Bytes> token;
  std::optional<Bytes> mic;
};
std::optional<Response> parse_response(View blob);

}  // namespace kw_platform::smb2::spnego
