// The share: the path rules every kind of target shares, applied once, then the operation of its backend.
#include "storage/share/share.hpp"

#include "protocol/paths.hpp"
#include "storage/server/share_backend.hpp"
#include "storage/smb/connect.hpp"
#include "storage/smb/share_backend.hpp"

namespace kw_storage {

using detail::fail;

namespace {

// The operation was called on a share that was closed (or moved from): nothing is left to send through.
TransferError closed() { return TransferError::remote(); }

bool valid_path(std::string_view path) { return kw_protocol::valid_relative(path); }
// Staging, discarding and the source side of a publish go through this check, so a path that is
// valid but not temporary is refused before the backend sees it.
bool valid_stage(std::string_view path) { return kw_protocol::valid_relative(path) && kw_protocol::temporary(path); }
// A stored current copy or numbered version, the only files a download or removal may read.
bool valid_stored(std::string_view path) { return valid_path(path) && kw_protocol::removable(path); }

// A batch call on the items before the first one the path rules refuse; that one alone fails when it leads. The
// batch forms answer a leading part of their items, so the caller asks again from the refused item on.
template <class T, class Item, class Valid, class Call>
std::vector<Result<T>> checked_batch(Backend* backend, std::span<const Item> items, Valid valid, Call call) {
  // An empty batch answers with an empty vector, on a closed share too.
  if (items.empty()) return {};
  // For items ok, ok, bad, ok the scan stops at good = 2 and the backend gets the first two only.
  // The caller asks again from the third, which then leads and yields a single invalid, and a last
  // call covers the fourth. The result can thus be shorter than items, and callers must go by its
  // length.
  std::size_t good = 0;
  while (good < items.size() && valid(items[good])) ++good;
  std::vector<Result<T>> out;
  if (good == 0) {
    out.push_back(fail(TransferError::invalid()));
  } else if (!backend) {
    // One closed answer stands for the whole run of valid items, not one for each.
    out.push_back(fail(closed()));
  } else {
    out = call(items.first(good));
  }
  return out;
}

}  // namespace

// Takes sole ownership. A null backend gives a share that behaves as a closed one.
Share::Share(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
Share::Share(std::unique_ptr<smb::transfer::Share> smb)
    : backend_(std::make_unique<smb::SmbBackend>(std::move(smb))) {}
// The connected client is moved into the transfer share, which the returned Share then owns
// through its backend. A failed connect is passed on as the error it came with, and no share is
// made.
std::expected<Share, ProbeError> Share::open_smb(const kw_platform::smb2::Unc& target, std::uint16_t port,
                                                 std::string_view user, std::string password) {
  auto client = smb::connect(target, port, user, std::move(password));
  if (!client) return std::unexpected(client.error());
  return Share(std::make_unique<smb::transfer::Share>(smb::transfer::Share::make(target, std::move(*client))));
}
// Moving takes backend_ out of the source and leaves it null there, so the moved-from share
// answers like a closed one.
Share::Share(Share&&) noexcept = default;
Share& Share::operator=(Share&&) noexcept = default;
Share::~Share() = default;

Capabilities Share::capabilities() const { return backend_ ? backend_->capabilities() : Capabilities{}; }

// The cast gives null for another kind of backend and for a closed share, so callers can try smb()
// and server() in turn. The pointer is borrowed from backend_ and dangles after close().
smb::transfer::Share* Share::smb() {
  auto* b = dynamic_cast<smb::SmbBackend*>(backend_.get());
  return b ? &b->share() : nullptr;
}

server::Server* Share::server() {
  auto* b = dynamic_cast<server::ServerBackend*>(backend_.get());
  return b ? &b->server() : nullptr;
}

// The path rules come before the closed check, here and in the methods below that take paths, so a
// bad path is reported as invalid even on a closed share.
Result<void> Share::dir(std::string_view path, bool create) {
  if (!valid_path(path)) return fail(TransferError::invalid());
  if (!backend_) return fail(closed());
  return backend_->dir(path, create);
}

Result<std::optional<Digest>> Share::digest(std::string_view path) { return digest_with_progress(path, {}); }

Result<std::optional<Digest>> Share::digest_with_progress(std::string_view path, const Progress& progress) {
  if (!valid_path(path)) return fail(TransferError::invalid());
  if (!backend_) return fail(closed());
  return backend_->digest(path, progress);
}

// Stricter than digest(): a path that is valid but not a stored version is refused as well.
Result<void> Share::verify_download(std::string_view path, std::uint64_t size, const Digest& expected) {
  if (!valid_stored(path)) return fail(TransferError::invalid());
  if (!backend_) return fail(closed());
  return backend_->verify_download(path, size, expected);
}

// The local file must arrive empty and is handed back positioned at its start, ready to be read.
// After a failed transfer it may hold partial content, so the caller must not take it for the
// stored version.
Result<void> Share::download(std::string_view path, LocalFile& writer, std::uint64_t size, const Digest& digest) {
  if (!valid_stored(path)) return fail(TransferError::invalid());
  auto held = writer.size();
  if (!held) return fail(TransferError::io_error(held.error()));
  if (*held != 0) return fail(TransferError::invalid());
  // An empty file can still have its position past the start, and writing from there would not
  // begin at offset 0.
  if (auto r = writer.rewind(); !r) return fail(TransferError::io_error(r.error()));
  if (!backend_) return fail(closed());
  if (auto r = backend_->download(path, writer, size, digest); !r) return r;
  if (auto r = writer.rewind(); !r) return fail(TransferError::io_error(r.error()));
  return {};
}

Result<void> Share::discard_stage(std::string_view path) {
  if (!valid_stage(path)) return fail(TransferError::invalid());
  if (!backend_) return fail(closed());
  return backend_->discard_stage(path);
}

// May be called again: a second call finds backend_ null and does nothing. The backend is told to
// close while it still exists, and only then destroyed.
void Share::close() {
  if (backend_) backend_->close();
  // Everything goes now: handles, clients and the secret.
  backend_.reset();
}

Result<void> Share::stage_with_progress(std::string_view stage, Source source, const Digest& expected,
                                        const Progress& progress) {
  if (!valid_stage(stage)) return fail(TransferError::invalid());
  if (!backend_) return fail(closed());
  return backend_->stage(stage, source, expected, progress);
}

Result<void> Share::stage(std::string_view stage, std::span<const std::uint8_t> bytes, const Digest& expected) {
  return stage_with_progress(stage, Source::bytes(bytes), expected, {});
}

// One refused stage path fails the whole call before anything is sent, whereas stage_many still
// runs the valid items ahead of it.
Result<void> Share::stage_batch(std::span<const StageItem> items) {
  for (const auto& item : items)
    if (!valid_stage(item.path)) return fail(TransferError::invalid());
  if (!backend_) return fail(closed());
  return backend_->stage_batch(items);
}

std::vector<Result<void>> Share::stage_many(std::span<const StageUpload> items, const Progress& progress) {
  return checked_batch<void>(
      backend_.get(), items, [](const StageUpload& u) { return valid_stage(u.path); },
      [&](std::span<const StageUpload> good) { return backend_->stage_many(good, progress); });
}

std::vector<Result<std::optional<Digest>>> Share::digest_many(std::span<const std::string> paths) {
  return checked_batch<std::optional<Digest>>(
      backend_.get(), paths, [](const std::string& p) { return valid_path(p); },
      [&](std::span<const std::string> good) { return backend_->digest_many(good); });
}

// Both ends of a move are checked, the source as a staging path. A refused destination cuts the
// batch at that move just as a refused stage does.
std::vector<Result<void>> Share::publish_many(std::span<const Move> moves, const Progress& progress) {
  return checked_batch<void>(
      backend_.get(), moves, [](const Move& m) { return valid_stage(m.stage) && valid_path(m.destination); },
      [&](std::span<const Move> good) { return backend_->publish_many(good, progress); });
}

Result<void> Share::publish_with_progress(std::string_view stage, std::string_view destination, const Digest& digest,
                                          const std::optional<Digest>& previous, const Progress& progress) {
  if (!valid_stage(stage) || !valid_path(destination)) return fail(TransferError::invalid());
  if (!backend_) return fail(closed());
  return backend_->publish(stage, destination, digest, previous, progress);
}

Result<void> Share::publish(std::string_view stage, std::string_view destination, const Digest& digest,
                            const std::optional<Digest>& previous) {
  return publish_with_progress(stage, destination, digest, previous, {});
}

// All three paths are checked before the backend acts, so a bad companion or history path cannot
// stop an archive halfway.
Result<void> Share::archive(std::string_view current, std::string_view companion, std::string_view history,
                            const Digest& previous) {
  if (!valid_path(current) || !valid_path(companion) || !valid_path(history)) return fail(TransferError::invalid());
  if (!backend_) return fail(closed());
  return backend_->archive(current, companion, history, previous);
}

Result<void> Share::permissions(std::string_view path, const Digest& digest, std::uint32_t mode) {
  if (!valid_path(path)) return fail(TransferError::invalid());
  if (!backend_) return fail(closed());
  return backend_->permissions(path, digest, mode);
}

// The gate shared by both removal forms. Success also proves that backend_ is set, which is why
// they call through it without a check of their own; that test must stay here if this is changed.
Result<void> Share::may_remove(std::string_view location) const {
  if (!valid_stored(location)) return fail(TransferError::invalid());
  if (!backend_) return fail(closed());
  // SFTP and FTP cannot make a deletion depend on the content: nothing is read or run there.
  if (!backend_->capabilities().removals) return fail(TransferError::unsupported());
  return {};
}

Result<void> Share::remove_backup(std::string_view location, const Digest& digest, const BeforeDelete& before_delete) {
  if (auto r = may_remove(location); !r) return r;
  return backend_->remove(location, digest, before_delete);
}

Result<void> Share::remove_backup_unconfirmed(std::string_view location, const Digest& digest,
                                              const BeforeDelete& before_delete) {
  if (auto r = may_remove(location); !r) return r;
  return backend_->remove_unconfirmed(location, digest, before_delete);
}

// One path that is not a stored version fails the whole call before the backend is asked. An empty
// list passes the loop and still goes to the backend, or fails as closed when there is none.
Result<void> Share::confirm_removed(std::span<const std::string> locations) {
  for (const auto& l : locations)
    if (!valid_stored(l)) return fail(TransferError::invalid());
  if (!backend_) return fail(closed());
  return backend_->confirm_removed(locations);
}

}  // namespace kw_storage
