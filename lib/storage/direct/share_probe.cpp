// The connection test on a URL target: the test file is written, read back and removed, and an HTTP store shows
// whether it refuses writes and deletes whose condition does not hold (only then may versions be removed there).
#include "storage/direct/share_backend.hpp"

#include "base/encoding.hpp"

namespace kw_storage::direct {

using detail::fail;
namespace blake3 = kw_base::blake3;

namespace {

// An ETag no stored file can have: a condition on it never holds.
const std::string kNoETag = "\"00000000000000000000000000000000\"";

// What the target answers once the test file is stored: it reads back, and conditions on it hold.
Result<bool> outcome(Direct& d, bool conditional, const TestFile& t, const StepReporter& steps) {
  steps("checkRead");
  auto read = d.digest(t.name);
  if (!read) return fail(read.error());
  if (!*read || !blake3::equal(**read, t.digest)) return fail(TransferError::checksum());
  auto* http = d.http();
  if (!conditional || http == nullptr) return false;  // SFTP and FTP cannot make a deletion conditional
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
bool never_replaces(Direct& d, LocalFile& content, const TestFile& t) {
  auto* files = d.files();
  if (files == nullptr || !files->is_sftp()) return true;
  return !d.put(t.name, content, std::nullopt);
}

}  // namespace

Result<bool> DirectBackend::probe(const TestFile& t, const StepReporter& steps) {
  auto temp = LocalFile::temporary();
  if (!temp) return fail(TransferError::io_error(temp.error()));
  if (auto w = temp->write_all(kw_base::encoding::bytes_of(t.content)); !w) {
    return fail(TransferError::io_error(w.error()));
  }
  steps("checkWrite");
  if (auto r = direct_->put(t.name, *temp, std::nullopt); !r) return fail(r.error());
  auto result = never_replaces(*direct_, *temp, t)
                    ? outcome(*direct_, capabilities().conditional_writes, t, steps)
                    : Result<bool>(fail(TransferError::unsupported()));
  steps("checkDelete");
  // A test file that cannot be removed outranks whatever the test found before.
  if (auto r = direct_->discard(t.name); !r) return fail(TransferError::cleanup());
  return result;
}

}  // namespace kw_storage::direct
