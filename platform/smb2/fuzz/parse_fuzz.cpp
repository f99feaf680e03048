// libFuzzer entry: every reply parser, the SPNEGO reader and the NTLM challenge reader on arbitrary bytes.
// Build with -DKW_FUZZ=ON (clang); the unit tests run a bounded mutation loop over the same parsers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/smb2/src/messages.hpp"
#include "platform/smb2/src/ntlm.hpp"
#include "platform/smb2/src/spnego.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  (void)kw_platform::smb2::msg::parse_any(in);
  (void)kw_platform::smb2::spnego::parse_response(in);
  (void)kw_platform::smb2::spnego::offers_ntlm(in);
  (void)kw_platform::smb2::ntlm::parse_challenge(in);
  return 0;
}
