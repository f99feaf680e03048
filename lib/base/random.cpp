/*
 * Fills buffers with kernel randomness and offers it as hexadecimal text; hex passes on an error
 * from fill.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "base/encoding.hpp"

namespace kw_base::random {

std::expected<void, std::error_code> fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so each round requests only the rest. An empty
    // span makes no call.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::string, std::error_code> hex(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  auto r = fill(buf);
  if (!r) return std::unexpected(r.error());
  return encoding::hex(buf);
}

}  // namespace kw_base::random
