/*
 * Supplies the bounded reader for staging content and the default behaviour a backend inherits.
 * The batch defaults loop over the virtual single-item calls, so a backend that implements only
 * those gets working batches. Optional operations answer Invalid until overridden.
 */
#include "storage/backend/backend.hpp"

#include <algorithm>

namespace kw_storage {

using detail::fail;

// Clips the buffer to what the limit leaves: with limit 10 and 8 bytes done, a 64-byte buffer
// receives at most 2, and the next call returns 0. An empty buffer also returns 0, so that alone
// does not prove the end.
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

Result<void> Backend::verify_download(std::string_view path, std::uint64_t, const Digest& expected) {
  // The empty Progress means a digest implementation must test it before calling, as an empty
  // std::function throws.
  auto got = digest(path, {});
  if (!got) return fail(got.error());
  // The missing-file test comes first because the second dereference needs a value; absence and
  // mismatch both report checksum.
  if (!*got || !kw_base::blake3::equal(**got, expected)) return fail(TransferError::checksum());
  return {};
}

namespace {

// One call per item until the first failure, which is the last result given.
template <class T, class Item, class F>
std::vector<Result<T>> each_until_failure(std::span<const Item> items, F call) {
  std::vector<Result<T>> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    out.push_back(call(item));
    if (!out.back()) break;
  }
  return out;
}

}  // namespace

std::vector<Result<void>> Backend::stage_many(std::span<const StageUpload> items, const Progress& progress) {
  return each_until_failure<void>(items, [&](const StageUpload& u) {
    return stage(u.path, u.source, u.expected, progress);
  });
}

std::vector<Result<std::optional<Digest>>> Backend::digest_many(std::span<const std::string> paths) {
  return each_until_failure<std::optional<Digest>>(paths, [&](const std::string& p) { return digest(p, {}); });
}

std::vector<Result<void>> Backend::publish_many(std::span<const Move> moves, const Progress& progress) {
  return each_until_failure<void>(moves, [&](const Move& m) {
    return publish(m.stage, m.destination, m.digest, m.previous, progress);
  });
}

// A backend that announces batched_stage has to override this.
Result<void> Backend::stage_batch(std::span<const StageItem>) { return fail(TransferError::invalid()); }

Result<void> Backend::remove_unconfirmed(std::string_view location, const Digest& digest,
                                         const BeforeDelete& before_delete) {
  return remove(location, digest, before_delete);
}

Result<void> Backend::confirm_removed(std::span<const std::string>) { return {}; }

Result<bool> Backend::probe(const TestFile&, const StepReporter&) { return fail(TransferError::invalid()); }

Result<std::vector<std::string>> Backend::folders(const std::optional<std::string>&) {
  return fail(TransferError::invalid());
}

}  // namespace kw_storage
