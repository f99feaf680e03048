// The share itself and the operations that read, list, verify and tidy up.
#include "storage/share/share.hpp"

#include <vector>

#include "base/encoding.hpp"
#include "protocol/paths.hpp"
#include "storage/share/detail.hpp"
#include "storage/smb/client_error.hpp"

namespace kw_storage {

using detail::closed;
using detail::fail;
namespace blake3 = kw_base::blake3;
namespace smb2 = kw_platform::smb2;

std::expected<std::size_t, std::error_code> Source::read(std::span<std::uint8_t> out) {
  const std::uint64_t left = limit_ - done_;
  if (out.size() > left) out = out.first(static_cast<std::size_t>(left));
  if (out.empty()) return 0;
  std::size_t n = 0;
  if (file_ != nullptr) {
    auto got = file_->read_full(out);
    if (!got) return std::unexpected(got.error());
    n = *got;
  } else {
    n = out.size();
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(done_), n, out.begin());
  }
  done_ += n;
  return n;
}

namespace detail {

std::optional<Digest> digest_of_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto bytes = kw_base::encoding::unhex(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Digest d{};
  std::copy(bytes->begin(), bytes->end(), d.begin());
  return d;
}

bool valid_path(std::string_view path) { return kw_protocol::valid_relative(path); }
bool valid_stage(std::string_view path) { return kw_protocol::valid_relative(path) && kw_protocol::temporary(path); }

}  // namespace detail

Share::Share(std::unique_ptr<smb::transfer::Share> smb) : backend_(std::move(smb)) {}
Share::Share(std::unique_ptr<server::Server> server) : backend_(std::move(server)) {}
Share::Share(std::unique_ptr<direct::Direct> direct) : backend_(std::move(direct)) {}
Share::Share(Share&&) noexcept = default;
Share& Share::operator=(Share&&) noexcept = default;
Share::~Share() = default;

Share::Kind Share::kind() const { return static_cast<Kind>(backend_.index()); }

smb::transfer::Share* Share::smb() {
  auto* p = std::get_if<0>(&backend_);
  return p ? p->get() : nullptr;
}
server::Server* Share::server() {
  auto* p = std::get_if<1>(&backend_);
  return p ? p->get() : nullptr;
}
direct::Direct* Share::direct() {
  auto* p = std::get_if<2>(&backend_);
  return p ? p->get() : nullptr;
}

Result<void> Share::dir(std::string_view path, bool create) {
  if (!detail::valid_path(path)) return fail(TransferError::invalid());
  if (auto* s = smb()) {
    return s->open_directory(path, create ? smb2::Disposition::FILE_OPEN_IF : smb2::Disposition::FILE_OPEN);
  }
  if (auto* d = direct()) {
    return std::visit([&](auto& b) { return b.directory(path, create); }, d->backend());
  }
  if (auto* s = server()) {
    return s->expect(std::string(path), kw_protocol::action::Directory{create}, kw_protocol::receipt::Ok{});
  }
  return fail(closed());
}

Result<std::optional<Digest>> Share::digest(std::string_view path) {
  if (!detail::valid_path(path)) return fail(TransferError::invalid());
  if (auto* s = smb()) return s->digest(path);
  if (auto* d = direct()) return d->digest(path);
  if (auto* s = server()) {
    auto got = s->call(std::string(path), kw_protocol::action::Digest{});
    if (!got) return fail(got.error());
    if (std::holds_alternative<kw_protocol::receipt::Absent>(*got)) return std::optional<Digest>{};
    auto* file = std::get_if<kw_protocol::receipt::File>(&*got);
    if (file == nullptr) return fail(TransferError::remote());
    auto d = detail::digest_of_hex(file->digest);
    if (!d) return fail(TransferError::checksum());
    return std::optional<Digest>{*d};
  }
  return fail(closed());
}

Result<std::optional<Digest>> Share::digest_with_progress(std::string_view path, const Progress& progress) {
  auto* s = smb();
  if (s == nullptr || !detail::valid_path(path)) return digest(path);
  // Only SMB reads in blocks the caller can follow; the other backends report nothing while they read.
  auto found = s->reader(path, false);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<Digest>{};
  auto hashed = detail::read_remote(**found, {}, progress);
  auto shut = (*found)->close();
  if (!shut) return fail(smb::smb_error(shut.error()));
  if (!hashed) return fail(hashed.error());
  return std::optional<Digest>{*hashed};
}

Result<void> Share::verify_download(std::string_view path, std::uint64_t size, const Digest& expected) {
  if (!detail::valid_path(path) || !kw_protocol::removable(path)) return fail(TransferError::invalid());
  if (auto* s = server()) {
    // Ranges of at most 4 MiB, one request at a time; an empty file is asked for with a length of 1.
    constexpr std::uint64_t kChunk = 4u * 1024 * 1024;
    blake3::Hasher hasher;
    std::uint64_t offset = 0;
    do {
      const std::uint64_t chunk = std::min(size - offset, kChunk);
      auto got = s->call(std::string(path),
                         kw_protocol::action::Read{offset, static_cast<std::uint32_t>(chunk == 0 ? 1 : chunk)});
      if (!got) return fail(got.error());
      auto* data = std::get_if<kw_protocol::receipt::Data>(&*got);
      if (data == nullptr) return fail(TransferError::conflict());
      auto bytes = kw_base::encoding::unbase64(data->content);
      if (!bytes || data->size != size || bytes->size() != chunk) return fail(TransferError::checksum());
      hasher.update(*bytes);
      offset += chunk;
    } while (offset < size);
    if (!blake3::equal(hasher.finalize(), expected)) return fail(TransferError::checksum());
    return {};
  }
  auto got = digest(path);
  if (!got) return fail(got.error());
  if (!*got || !blake3::equal(**got, expected)) return fail(TransferError::checksum());
  return {};
}

Result<void> Share::discard_stage(std::string_view path) {
  if (!detail::valid_stage(path)) return fail(TransferError::invalid());
  if (auto* s = smb()) return s->discard_stage(path);
  if (auto* d = direct()) return d->discard(path);
  if (auto* s = server()) {
    return s->expect(std::string(path), kw_protocol::action::Discard{}, kw_protocol::receipt::Ok{});
  }
  return fail(closed());
}

void Share::close() {
  if (auto* s = smb()) (void)s->close();
  // Everything goes now: handles, clients and the secret; the other kinds close their connections as they drop.
  std::visit([](auto& p) { p.reset(); }, backend_);
}

}  // namespace kw_storage
