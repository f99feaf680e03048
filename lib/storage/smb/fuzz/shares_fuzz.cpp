// libFuzzer entry: every reader of Server Service replies on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "storage/smb/shares.hpp"

// Runs the raw input through parse directly as well as behind decode, since few random inputs form
// a valid packet.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace shares = kw_storage::smb::shares;
  shares::View bytes(data, size);
  (void)shares::parse(bytes);
  if (auto p = shares::decode(bytes)) {
    (void)shares::bind_accepted(*p);
    if (auto stub = shares::response_stub(*p)) (void)shares::parse(*stub);
  }
  // Wrapping the input as the content skips the header checks.
  shares::Packet ack{shares::kBindAck, 3, {0x10, 0, 0, 0}, 1, {bytes.begin(), bytes.end()}, false};
  (void)shares::bind_accepted(ack);
  return 0;
}
