// Proving that a target works before it is stored and whenever the user asks again: the connection test (SMB's
// in full here, the storage layer's for every other backend), registration with the password, and the re-test.
#include <algorithm>
#include <array>
#include <cstdint>

#include "backup/workspace.hpp"
#include "base/random.hpp"
#include "platform/smb2/client.hpp"
#include "storage/share/share.hpp"
#include "storage/smb/client_error.hpp"
#include "storage/smb/connect.hpp"
#include "storage/smb/wipe.hpp"

namespace kw_backup {

namespace sql = kw_base::sqlite;
namespace smb2 = kw_platform::smb2;
using kw_storage::ProbeError;
using Probe = std::expected<void, ProbeError>;

namespace {

void report(const StepCallback& steps, std::string_view key) {
  if (steps) steps(key);
}

}  // namespace

// The SMB connection test, on the folder of the connected client's share that the target names.
namespace smb {
namespace {

using Kind = ProbeError::Kind;
using kw_storage::smb::probe_error;

constexpr std::size_t kContent = 256;

std::unexpected<ProbeError> failed(Kind k) { return std::unexpected(ProbeError::of(k)); }
std::unexpected<ProbeError> failed(Kind k, const smb2::Error& e) { return std::unexpected(probe_error(k, e)); }
std::unexpected<ProbeError> failed_io(Kind k, std::error_code ec) {
  return std::unexpected(ProbeError::with_io(k, ec));
}

smb2::CreateRequest request(std::uint32_t access, std::uint32_t sharing, smb2::Disposition disposition,
                            std::uint32_t options = 0) {
  smb2::CreateRequest r;
  r.desired_access = access;
  r.share_access = sharing;
  r.disposition = disposition;
  r.create_options = options;
  return r;
}

constexpr std::uint32_t kShareAll = smb2::share::READ | smb2::share::WRITE | smb2::share::DELETE;

Probe check_directory(smb2::Client& c, const std::string& folder) {
  auto dir = c.connection.create(
      c.tree, folder,
      request(smb2::access::SYNCHRONIZE | smb2::access::FILE_LIST_DIRECTORY, kShareAll, smb2::Disposition::FILE_OPEN,
              smb2::options::FILE_DIRECTORY_FILE));
  if (!dir) {
    // The directory-only open of a file is refused by the server rather than opened, with this status: the
    // target names a file, the same mistake as a file that opens.
    if (smb2::is_status(dir.error(), smb2::STATUS_NOT_A_DIRECTORY)) return failed(Kind::Invalid);
    return failed(Kind::Directory, dir.error());
  }
  if (!dir->info.is_directory()) {
    (void)c.connection.close(*dir);
    return failed(Kind::Invalid);
  }
  if (auto closed = c.connection.close(*dir); !closed) return failed(Kind::Directory, closed.error());
  return {};
}

// The test file made by write_and_verify: its open handle (kept for the deletion) and the failure, if any, of
// the writing or reading that followed its creation.
struct Written {
  smb2::File file;
  std::string path;  // relative to the share
  std::optional<ProbeError> failure;
};

// Reads the file back through a second handle: exactly the written bytes, no more.
Probe read_back(smb2::Client& c, const std::string& path, std::span<const std::uint8_t> written) {
  auto reader = c.connection.create(
      c.tree, path, request(smb2::access::GENERIC_READ, kShareAll, smb2::Disposition::FILE_OPEN));
  if (!reader) return failed(Kind::Read, reader.error());
  if (reader->info.kind != smb2::Kind::File) {
    (void)c.connection.close(*reader);
    return failed(Kind::Mismatch);
  }
  // One byte more than was written, so that a file someone appended to shows.
  std::array<std::uint8_t, kContent + 1> buffer{};
  auto got = c.connection.read(*reader, 0, buffer);
  auto closed = c.connection.close(*reader);
  if (!closed) return failed(Kind::Read, closed.error());
  if (!got) return failed_io(Kind::ReadIo, kw_storage::smb::io_code(got.error()));
  if (*got != written.size() || !std::equal(written.begin(), written.end(), buffer.begin())) {
    return failed(Kind::Mismatch);
  }
  return {};
}

// Creates the test file; the error ends the test with nothing to delete. A failure after the creation is kept
// in the result, since the file must be deleted first.
std::expected<Written, ProbeError> write_and_verify(smb2::Client& c, const std::string& folder,
                                                    const StepCallback& steps) {
  std::array<std::uint8_t, 16> name_bytes{};
  std::array<std::uint8_t, kContent> content{};
  if (!kw_base::random::fill(name_bytes) || !kw_base::random::fill(content)) return failed(Kind::Random);
  // The 16 bytes read as one little-endian 128-bit number, most significant digit first.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".kw-test-";
  for (auto b = name_bytes.rbegin(); b != name_bytes.rend(); ++b) {
    name += kHex[*b >> 4];
    name += kHex[*b & 15];
  }
  const std::string path = folder.empty() ? name : folder + "\\" + name;

  auto file = c.connection.create(c.tree, path,
                                  request(smb2::access::GENERIC_WRITE | smb2::access::DELETE,
                                          smb2::share::READ | smb2::share::DELETE, smb2::Disposition::FILE_CREATE));
  if (!file) return failed(Kind::Write, file.error());
  if (file->info.kind != smb2::Kind::File) {
    (void)c.connection.close(*file);
    return failed(Kind::Invalid);
  }
  Written w{*file, path, std::nullopt};
  auto wrote = c.connection.write(w.file, 0, content);
  if (!wrote) {
    w.failure = ProbeError::with_io(Kind::WriteIo, kw_storage::smb::io_code(wrote.error()));
    return w;
  }
  if (*wrote < content.size()) {
    w.failure = ProbeError::with_io(Kind::WriteIo, kw_storage::smb::write_zero());
    return w;
  }
  if (auto flushed = c.connection.flush(w.file); !flushed) {
    w.failure = ProbeError::with_io(Kind::WriteIo, kw_storage::smb::io_code(flushed.error()));
    return w;
  }
  report(steps, "checkRead");
  if (auto read = read_back(c, path, content); !read) w.failure = std::move(read.error());
  return w;
}

// Only the server's word that no such name exists counts as gone; any other answer may hide the file.
bool confirmed_absent(smb2::Client& c, const std::string& path) {
  auto seen = c.connection.create(
      c.tree, path, request(smb2::access::FILE_READ_ATTRIBUTES, kShareAll, smb2::Disposition::FILE_OPEN));
  if (seen) {
    (void)c.connection.close(*seen);
    return false;
  }
  return smb2::is_status(seen.error(), smb2::STATUS_OBJECT_NAME_NOT_FOUND);
}

Probe probe_with(smb2::Client& c, const smb2::Unc& target, const StepCallback& steps) {
  std::string folder = target.folder;
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  report(steps, "checkFolder");
  if (auto dir = check_directory(c, folder); !dir) return dir;
  report(steps, "checkWrite");
  auto written = write_and_verify(c, folder, steps);
  if (!written) return std::unexpected(std::move(written.error()));
  report(steps, "checkDelete");
  // The handle must be closed whether or not the deletion could be asked for.
  auto marked = c.connection.set_delete_pending(written->file);
  auto closed = c.connection.close(written->file);
  if (!marked || !closed || !confirmed_absent(c, written->path)) {
    const smb2::Unc full{target.server, target.share, written->path};
    return std::unexpected(ProbeError::cleanup(full.to_string(), std::move(written->failure)));
  }
  if (written->failure) return std::unexpected(std::move(*written->failure));
  return {};
}

}  // namespace
}  // namespace smb

Result<bool> Endpoint::check_with(std::string password, const StepCallback& steps) const {
  kw_storage::smb::WipeOnExit wipe(password);
  report(steps, "checkConnection");
  auto smb_path = path();
  if (!smb_path) return fail(smb_path.error());
  if (!*smb_path) {
    auto share = open(std::move(password));
    if (!share) return fail(share.error());
    auto allowed = share->probe_with([&](std::string_view key) { report(steps, key); });
    if (!allowed) return fail(allowed.error());
    return *allowed;
  }
  auto client = kw_storage::smb::connect(**smb_path, port, username, std::move(password));
  if (!client) return fail(client.error());
  auto tested = smb::probe_with(*client, **smb_path, steps);
  (void)client->close();
  if (!tested) return fail(tested.error());
  return true;
}

Result<std::string> Workspace::add_target_with_progress(const Endpoint& endpoint, std::string password,
                                                        const StepCallback& steps, const CredentialSaver& save,
                                                        const CredentialForgetter& forget) {
  kw_storage::smb::WipeOnExit wipe(password);
  auto allowed = endpoint.check_with(std::string(password), steps);
  if (!allowed) return fail(allowed.error());
  report(steps, "saveCredentials");
  auto id = this->id();
  if (!id) return fail(id.error());
  // The keychain is written before the catalog's write transaction begins: a slow or locked keychain must never
  // hold the catalog's write lock, which every run's bookkeeping needs.
  if (!save || !save(*id, password)) return fail(Error::Kind::Credential);
  auto stored = [&]() -> Result<void> {
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return fail(tx.error());
    if (auto r = db_.run("INSERT INTO targets VALUES (?1, ?2, ?3, ?4, ?5, unixepoch(), NULL)", *id, endpoint.name,
                         endpoint.unc, static_cast<std::int64_t>(endpoint.port), endpoint.username);
        !r) {
      return fail(r.error());
    }
    if (!*allowed) {
      if (auto r = db_.run("INSERT INTO protected_targets VALUES (?1)", *id); !r) return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return {};
  }();
  if (!stored) {
    // Nothing refers to the secret now; a failure to delete it leaves an orphan item that names no target.
    if (forget) (void)forget(*id);
    return fail(stored.error());
  }
  return *id;
}

Result<void> Workspace::retest(std::string_view id, const CredentialLoader& credentials) {
  auto t = target(id);
  if (!t) return fail(t.error());
  if (!credentials) return fail(Error::Kind::Credential);
  auto password = credentials(t->id);
  if (!password) return fail(Error::Kind::Credential);
  kw_storage::smb::WipeOnExit wipe(*password);
  auto outcome = t->endpoint.check_with(std::move(*password), {});
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return fail(tx.error());
  if (outcome) {
    if (auto r = db_.run("DELETE FROM protected_targets WHERE target = ?1", t->id); !r) return fail(r.error());
    if (!*outcome) {
      if (auto r = db_.run("INSERT INTO protected_targets VALUES (?1)", t->id); !r) return fail(r.error());
    }
  }
  std::optional<std::string> code;
  if (!outcome) code = std::string(outcome.error().code());
  if (auto r = db_.run("UPDATE targets SET checked = unixepoch(), error = ?2 WHERE id = ?1", t->id, code); !r) {
    return fail(r.error());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  if (!outcome) return fail(outcome.error());
  return {};
}

}  // namespace kw_backup
