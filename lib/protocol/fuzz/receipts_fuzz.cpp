// libFuzzer entry: the receipt reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kw_protocol::read_receipts(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
