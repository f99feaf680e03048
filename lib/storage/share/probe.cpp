// The connection test: a fresh test file is written, read back and removed, and the target shows whether it
// refuses writes and deletes whose condition does not hold (only then may versions be removed there). What each
// kind sends is its backend's; the test file is drawn here.
#include <array>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "storage/share/share.hpp"

namespace kw_storage {

using detail::fail;
namespace blake3 = kw_base::blake3;

namespace {

Result<TestFile> draw() {
  std::array<std::uint8_t, 272> block{};
  if (!kw_base::random::fill(block)) return fail(TransferError::remote());
  TestFile t;
  t.name = ".kw-test-" + blake3::to_hex(blake3::hash(std::span<const std::uint8_t>(block).first(16))).substr(0, 32);
  t.content = kw_base::encoding::base64(std::span<const std::uint8_t>(block).subspan(16));
  t.digest = blake3::hash(t.content);
  return t;
}

}  // namespace

Result<bool> Share::probe_with(const StepReporter& steps) {
  if (!backend_) return fail(TransferError::remote());  // closed
  if (!backend_->capabilities().connection_test) return fail(TransferError::invalid());
  const StepReporter report = steps ? steps : [](std::string_view) {};
  auto test = draw();
  if (!test) return fail(test.error());
  return backend_->probe(*test, report);
}

Result<bool> Share::probe() {
  return probe_with([](std::string_view) {});
}

}  // namespace kw_storage
