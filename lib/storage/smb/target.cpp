#include "storage/smb/target.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "base/random.hpp"
#include "storage/smb/client_error.hpp"
#include "storage/smb/connect.hpp"
#include "storage/smb/wipe.hpp"

namespace kw_storage::smb {

namespace smb2 = kw_platform::smb2;
using Probe = std::expected<void, ProbeError>;

namespace {

void report(const Steps& steps, std::string_view key) {
  if (steps) steps(key);
}

using Kind = ProbeError::Kind;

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
  if (!got) return failed_io(Kind::ReadIo, io_code(got.error()));
  if (*got != written.size() || !std::equal(written.begin(), written.end(), buffer.begin())) {
    return failed(Kind::Mismatch);
  }
  return {};
}

// Creates the test file; the error ends the test with nothing to delete. A failure after the creation is kept
// in the result, since the file must be deleted first.
std::expected<Written, ProbeError> write_and_verify(smb2::Client& c, const std::string& folder,
                                                    const Steps& steps) {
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
    w.failure = ProbeError::with_io(Kind::WriteIo, io_code(wrote.error()));
    return w;
  }
  if (*wrote < content.size()) {
    w.failure = ProbeError::with_io(Kind::WriteIo, write_zero());
    return w;
  }
  if (auto flushed = c.connection.flush(w.file); !flushed) {
    w.failure = ProbeError::with_io(Kind::WriteIo, io_code(flushed.error()));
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

Probe probe_with(smb2::Client& c, const smb2::Unc& target, const Steps& steps) {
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

std::expected<void, ProbeError> probe(const smb2::Unc& target, std::uint16_t port, std::string_view user,
                                      std::string password, const Steps& steps) {
  WipeOnExit wipe(password);
  auto client = connect(target, port, user, std::move(password));
  if (!client) return std::unexpected(std::move(client.error()));
  auto tested = probe_with(*client, target, steps);
  (void)client->close();
  return tested;
}

}  // namespace kw_storage::smb
