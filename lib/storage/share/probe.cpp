// The connection test: a fresh test file is written, read back and removed, and the target shows whether it
// refuses writes and deletes whose condition does not hold (only then may versions be removed there).
#include <array>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "storage/share/detail.hpp"

namespace kw_storage {

using detail::fail;
namespace blake3 = kw_base::blake3;
using namespace kw_protocol;

namespace {

// An ETag no stored file can have: a condition on it never holds.
const std::string kNoETag = "\"00000000000000000000000000000000\"";

struct TestFile {
  std::string name;
  std::string content;
  Digest digest{};
};

Result<TestFile> draw() {
  std::array<std::uint8_t, 272> block{};
  if (!kw_base::random::fill(block)) return fail(TransferError::remote());
  TestFile t;
  t.name = ".kw-test-" + blake3::to_hex(blake3::hash(std::span<const std::uint8_t>(block).first(16))).substr(0, 32);
  t.content = kw_base::encoding::base64(std::span<const std::uint8_t>(block).subspan(16));
  t.digest = blake3::hash(t.content);
  return t;
}

Result<bool> probe_server(server::Server& s, const TestFile& t, const StepReporter& steps) {
  steps("testing");
  auto got = s.call(t.name, action::Probe{t.content});
  if (!got) return fail(got.error());
  auto* probe = std::get_if<receipt::Probe>(&*got);
  if (probe == nullptr || probe->size != t.content.size() || probe->digest != detail::hex(t.digest)) {
    return fail(TransferError::checksum());
  }
  return probe->cleanup;
}

// Steps 3 to 6: what the target answers once the test file is stored.
Result<bool> outcome(direct::Direct& d, const TestFile& t, const StepReporter& steps) {
  steps("checkRead");
  auto read = d.digest(t.name);
  if (!read) return fail(read.error());
  if (!*read || !blake3::equal(**read, t.digest)) return fail(TransferError::checksum());
  auto* http = d.http();
  if (http == nullptr) return false;  // SFTP and FTP cannot make a deletion conditional
  steps("checkConditions");
  if (auto r = http->check_write_conflict(t.name, t.content, std::nullopt); !r) return fail(r.error());
  if (auto r = http->check_write_conflict(t.name, t.content, kNoETag); !r) return fail(r.error());
  auto refused = http->delete_(t.name, kNoETag);
  if (refused || refused.error().is(TransferError::Kind::Unsupported)) return false;  // the condition was ignored
  if (!refused.error().is(TransferError::Kind::Conflict)) return fail(refused.error());
  auto again = d.digest(t.name);
  if (!again) return fail(again.error());
  if (!*again || !blake3::equal(**again, t.digest)) return fail(TransferError::conflict());
  return true;
}

// Some SFTP servers ignore the exclusive-create flag and replace an existing file: every later "never replace"
// would then be silently gone, so the test file is created a second time and must be refused. (FTP tests for
// existence itself before every upload; HTTP stores show their conditions in the steps after this one.)
bool never_replaces(direct::Direct& d, LocalFile& content, const TestFile& t) {
  auto* files = d.files();
  if (files == nullptr || !files->is_sftp()) return true;
  return !d.put(t.name, content, std::nullopt);
}

Result<bool> probe_direct(direct::Direct& d, const TestFile& t, const StepReporter& steps) {
  auto temp = LocalFile::temporary();
  if (!temp) return fail(TransferError::io_error(temp.error()));
  if (auto w = temp->write_all(kw_base::encoding::bytes_of(t.content)); !w) {
    return fail(TransferError::io_error(w.error()));
  }
  steps("checkWrite");
  if (auto r = d.put(t.name, *temp, std::nullopt); !r) return fail(r.error());
  auto result = never_replaces(d, *temp, t) ? outcome(d, t, steps) : Result<bool>(fail(TransferError::unsupported()));
  steps("checkDelete");
  // A test file that cannot be removed outranks whatever the test found before.
  if (auto r = d.discard(t.name); !r) return fail(TransferError::cleanup());
  return result;
}

}  // namespace

Result<bool> Share::probe_with(const StepReporter& steps) {
  if (smb() != nullptr) return fail(TransferError::invalid());
  const StepReporter report = steps ? steps : [](std::string_view) {};
  auto test = draw();
  if (!test) return fail(test.error());
  if (auto* s = server()) return probe_server(*s, *test, report);
  if (auto* d = direct()) return probe_direct(*d, *test, report);
  return fail(detail::closed());
}

Result<bool> Share::probe() {
  return probe_with([](std::string_view) {});
}

}  // namespace kw_storage
