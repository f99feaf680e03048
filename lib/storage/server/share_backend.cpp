// The device server's share operations, one protocol request each (ranged reads in several).
#include "storage/server/share_backend.hpp"

#include "base/encoding.hpp"

namespace kw_storage::server {

using detail::fail;
namespace blake3 = kw_base::blake3;
using namespace kw_protocol;

namespace {

// Turns backend calls into protocol requests on the one Server it owns and turns the receipts back
// into results. Operations with a single good outcome go through Server::expect, so another
// receipt that is not a refusal becomes Checksum; those whose receipt carries data use
// Server::call and unpack it here. Downloading and verifying share one ranged reader and differ
// only in the sink. Staging is handed on to stage_resuming or Server::batch.
std::string hex(const Digest& d) { return blake3::to_hex(d); }

// Ranges of at most 4 MiB, one request at a time, each handed to `sink` when given; an empty file is asked for
// with a length of 1. Proves the whole by size and digest.
Result<void> read_ranges(Server& s, std::string_view path, std::uint64_t size, const Digest& expected,
                         const std::function<Result<void>(std::span<const std::uint8_t>)>& sink) {
  constexpr std::uint64_t kChunk = 4u * 1024 * 1024;
  blake3::Hasher hasher;
  std::uint64_t offset = 0;
  // The test comes after the body so that an empty file still costs one request, which proves that
  // it exists and has size 0.
  do {
    // A file of 10 MiB is read as 4, 4 and 2 MiB; the cast to 32 bits below cannot overflow
    // because of this cap.
    const std::uint64_t chunk = std::min(size - offset, kChunk);
    auto got = s.call(std::string(path), action::Read{offset, static_cast<std::uint32_t>(chunk == 0 ? 1 : chunk)});
    if (!got) return fail(got.error());
    auto* data = std::get_if<receipt::Data>(&*got);
    // A receipt of another type, Absent for instance, means the path does not hold the file the
    // caller counted on.
    if (data == nullptr) return fail(TransferError::conflict());
    // Data carries the size of the whole file, compared at each range, so a file that grows or
    // shrinks between two requests is noticed at once.
    if (data->size != size) return fail(TransferError::checksum());
    auto bytes = kw_base::encoding::unbase64(data->content);
    // The length must be exact because offset advances by chunk, not by what arrived; for an empty
    // file exactly zero bytes must come back.
    if (!bytes || bytes->size() != chunk) return fail(TransferError::checksum());
    if (sink) {
      // The sink receives each range before the whole digest is known, so a failed download can
      // leave bytes in the writer that the caller must not use.
      if (auto r = sink(*bytes); !r) return r;
    }
    hasher.update(*bytes);
    offset += chunk;
  } while (offset < size);
  if (!blake3::equal(hasher.finalize(), expected)) return fail(TransferError::checksum());
  return {};
}

}  // namespace

Capabilities ServerBackend::capabilities() const {
  return {.removals = true,
          .conditional_writes = true,
          .ranged_resume = true,
          .batched_stage = true,
          .atomic_publish = true,
          .connection_test = true};
}

Result<void> ServerBackend::dir(std::string_view path, bool create) {
  // With create false a missing folder is answered by something other than Ok, which expect
  // reports as Checksum.
  return server_->expect(std::string(path), action::Directory{create}, receipt::Ok{});
}

Result<std::optional<Digest>> ServerBackend::digest(std::string_view path, const Progress&) {
  auto got = server_->call(std::string(path), action::Digest{});
  if (!got) return fail(got.error());
  // A missing file is a success holding an empty optional; callers must check both the result and
  // the optional inside it.
  if (std::holds_alternative<receipt::Absent>(*got)) return std::optional<Digest>{};
  auto* file = std::get_if<receipt::File>(&*got);
  if (file == nullptr) return fail(TransferError::remote());
  auto d = digest_of_hex(file->digest);
  if (!d) return fail(TransferError::checksum());
  return std::optional<Digest>{*d};
}

Result<void> ServerBackend::verify_download(std::string_view path, std::uint64_t size, const Digest& expected) {
  // With no sink the bytes are only hashed, but the whole file still crosses the network.
  return read_ranges(*server_, path, size, expected, {});
}

Result<void> ServerBackend::download(std::string_view path, LocalFile& writer, std::uint64_t size,
                                     const Digest& expected) {
  return read_ranges(*server_, path, size, expected, [&](std::span<const std::uint8_t> bytes) -> Result<void> {
    if (auto w = writer.write_all(bytes); !w) return fail(TransferError::io_error(w.error()));
    return {};
  });
}

Result<void> ServerBackend::discard_stage(std::string_view path) {
  return server_->expect(std::string(path), action::Discard{}, receipt::Ok{});
}

Result<void> ServerBackend::stage(std::string_view path, Source& source, const Digest& expected, const Progress&) {
  return stage_resuming(*server_, path, source, expected);
}

Result<void> ServerBackend::stage_batch(std::span<const StageItem> items) {
  // Paths are copied into the batch while contents are only viewed, so the memory behind the items
  // must stay alive until batch returns.
  std::vector<Server::Item> batch;
  batch.reserve(items.size());
  for (const auto& item : items) batch.push_back({item.path, item.content});
  return server_->batch(batch);
}

Result<void> ServerBackend::publish(std::string_view stage, std::string_view destination, const Digest& digest,
                                    const std::optional<Digest>& previous, const Progress&) {
  // Without a previous digest the field is sent empty, which tells the server that the caller
  // knows of no earlier content.
  std::optional<std::string> before;
  if (previous) before = hex(*previous);
  auto got = server_->call(std::string(stage), action::Publish{std::string(destination), hex(digest), before});
  if (!got) return fail(got.error());
  auto* file = std::get_if<receipt::File>(&*got);
  // The digests are compared as text, so the receipt must repeat the exact spelling that was sent;
  // digest() above accepts either letter case.
  if (file == nullptr || file->digest != hex(digest)) return fail(TransferError::checksum());
  return {};
}

Result<void> ServerBackend::archive(std::string_view current, std::string_view, std::string_view history,
                                    const Digest& previous) {
  return server_->expect(std::string(current), action::Archive{std::string(history), hex(previous)}, receipt::Ok{});
}

Result<void> ServerBackend::permissions(std::string_view path, const Digest& digest, std::uint32_t mode) {
  return server_->expect(std::string(path), action::Permissions{hex(digest), mode}, receipt::Ok{});
}

Result<void> ServerBackend::remove(std::string_view location, const Digest& digest,
                                   const BeforeDelete& before_delete) {
  // The server proves the content in the request that deletes: the announcement comes first.
  if (auto r = detail::announce(before_delete); !r) return r;
  // Success is Absent here, not Ok: the receipt states that nothing is left at the location.
  return server_->expect(std::string(location), action::Remove{hex(digest)}, receipt::Absent{});
}

Result<bool> ServerBackend::probe(const TestFile& t, const StepReporter& steps) {
  steps("testing");
  auto got = server_->call(t.name, action::Probe{t.content});
  if (!got) return fail(got.error());
  auto* probe = std::get_if<receipt::Probe>(&*got);
  // The server must report the size and digest of the very content sent, or the test counts as
  // failed.
  if (probe == nullptr || probe->size != t.content.size() || probe->digest != hex(t.digest)) {
    return fail(TransferError::checksum());
  }
  // False is still a successful probe, so callers must look at the value as well as at the error.
  return probe->cleanup;
}

Result<std::vector<std::string>> ServerBackend::folders(const std::optional<std::string>& create) {
  // A device has one root, named by the server; nothing can be made there.
  if (create) return fail(TransferError::invalid());
  auto got = server_->call("", action::Root{});
  if (!got) return fail(got.error());
  auto* root = std::get_if<receipt::Root>(&*got);
  if (root == nullptr) return fail(TransferError::remote());
  return std::vector<std::string>{root->name};
}

}  // namespace kw_storage::server
