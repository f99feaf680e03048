// The batch forms of staging, digests and publishing on SFTP: each file gets the proofs of its single call, made in
// the same order, but the requests of all the files of a batch are in flight together (files/sftp_batch.cpp).
// What a batch cannot settle the simple way (a large file, a stage left by an interrupted attempt, a file that
// changed while it was read) goes through the single call. The other kinds call item by item.
#include <algorithm>

#include "storage/direct/files/ssh.hpp"
#include "storage/direct/share_backend.hpp"

namespace kw_storage::direct {

using detail::fail;
namespace blake3 = kw_base::blake3;

namespace {

TransferError lost() { return TransferError::remote(); }

}  // namespace

files::Sftp* DirectBackend::sftp() const {
  auto* f = std::get_if<Files>(&direct_->backend());
  return f != nullptr ? f->sftp() : nullptr;
}

std::vector<Result<void>> DirectBackend::stage_many(std::span<const StageUpload> items, const Progress& progress) {
  auto* s = sftp();
  if (s == nullptr) return Backend::stage_many(items, progress);
  std::vector<Result<void>> out(items.size());
  // Files of one chunk go in the batch; their bytes are hashed exactly as they are sent.
  std::vector<std::size_t> small;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].source.limit() <= files::kSftpChunk) small.push_back(i);
  }
  std::vector<blake3::Hasher> hashers(small.size());
  std::vector<char> fed(small.size(), 0);
  std::vector<Feed> feeds;
  std::vector<files::SmallPut> puts;
  feeds.reserve(small.size());
  puts.reserve(small.size());
  for (std::size_t k = 0; k < small.size(); ++k) {
    Source& source = items[small[k]].source;
    feeds.push_back([&, k](std::span<std::uint8_t> bytes) -> std::expected<std::size_t, std::error_code> {
      fed[k] = 1;
      auto n = source.read(bytes);
      if (n) hashers[k].update(bytes.first(*n));
      return n;
    });
    puts.push_back({items[small[k]].path, feeds[k]});
  }
  auto sent = s->put_small(puts);
  for (std::size_t k = 0; k < small.size(); ++k) {
    const StageUpload& item = items[small[k]];
    Result<void> r = std::move(sent.results[k]);
    if (!r && !fed[k] && !sent.broken) {
      // The create is exclusive: refused before the source was touched, it most likely met a stage an interrupted
      // attempt left. That one is removed (and proven gone), then this upload is tried once more on its own.
      r = direct_->discard(item.path);
      if (r) r = s->put(item.path, feeds[k]);
    }
    if (r && !blake3::equal(hashers[k].finalize(), item.expected)) r = fail(TransferError::checksum());
    out[small[k]] = std::move(r);
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (k < small.size() && small[k] == i) {
      ++k;
      continue;
    }
    out[i] = sent.broken ? fail(lost()) : stage(items[i].path, items[i].source, items[i].expected, progress);
  }
  return out;
}

std::vector<Result<std::optional<Digest>>> DirectBackend::sftp_digests(files::Sftp& s,
                                                                       std::span<const std::string> paths,
                                                                       bool likely_missing, bool& broken) {
  auto read = s.fetch_small(paths, likely_missing);
  broken = broken || read.broken;
  std::vector<Result<std::optional<Digest>>> out;
  out.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto& got = read.results[i];
    if (!got) {
      out.push_back(fail(got.error()));
    } else if (got->found == files::SmallRead::Found::Missing) {
      out.push_back(std::optional<Digest>{});
    } else if (got->found == files::SmallRead::Found::Whole) {
      out.push_back(std::optional<Digest>{blake3::hash(got->bytes)});
    } else {
      out.push_back(read.broken ? fail(lost()) : direct_->digest(paths[i]));
    }
  }
  return out;
}

std::vector<Result<std::optional<Digest>>> DirectBackend::digest_many(std::span<const std::string> paths) {
  auto* s = sftp();
  if (s == nullptr) return Backend::digest_many(paths);
  // The pipeline asks this of destinations that should not exist yet.
  bool broken = false;
  return sftp_digests(*s, paths, true, broken);
}

std::vector<Result<void>> DirectBackend::publish_many(std::span<const Move> moves, const Progress& progress) {
  auto* s = sftp();
  if (s == nullptr) return Backend::publish_many(moves, progress);
  std::vector<Result<void>> out(moves.size());
  bool broken = false;
  // The moves still going, by index; each step drops those it failed.
  std::vector<std::size_t> going(moves.size());
  for (std::size_t i = 0; i < moves.size(); ++i) going[i] = i;
  auto paths = [&](auto of) {
    std::vector<std::string> p;
    for (auto i : going) p.emplace_back(of(moves[i]));
    return p;
  };
  // Applies `judge` to each move still going with its result of one step; a failure ends that move.
  auto step = [&](const auto& results, auto judge) {
    std::vector<std::size_t> next;
    for (std::size_t k = 0; k < going.size(); ++k) {
      Result<void> r = judge(moves[going[k]], results[k]);
      if (r) {
        next.push_back(going[k]);
      } else {
        out[going[k]] = std::move(r);
      }
    }
    going = std::move(next);
  };
  // Each stage holds exactly the bytes proven when it was written.
  step(sftp_digests(*s, paths([](const Move& m) { return m.stage; }), false, broken),
       [](const Move& m, const Result<std::optional<Digest>>& got) -> Result<void> {
         if (!got) return fail(got.error());
         if (!*got) return fail(TransferError::conflict());
         if (!blake3::equal(**got, m.digest)) return fail(TransferError::checksum());
         return {};
       });
  // Each destination holds what the index believes: `previous`, or nothing.
  if (!going.empty()) {
    const auto fresh = std::count_if(going.begin(), going.end(), [&](auto i) { return !moves[i].previous; });
    const bool mostly_new = 2 * static_cast<std::size_t>(fresh) > going.size();
    step(sftp_digests(*s, paths([](const Move& m) { return m.destination; }), mostly_new, broken),
         [](const Move& m, const Result<std::optional<Digest>>& got) -> Result<void> {
           if (!got) return fail(got.error());
           const bool as_believed = m.previous ? (*got && blake3::equal(**got, *m.previous)) : !*got;
           if (!as_believed) return fail(TransferError::conflict());
           return {};
         });
  }
  if (!going.empty() && !broken) {
    std::vector<files::Rename> renames;
    for (auto i : going) renames.push_back({moves[i].stage, moves[i].destination, moves[i].previous.has_value()});
    auto renamed = s->rename_many(renames);
    broken = broken || renamed.broken;
    step(renamed.results, [](const Move&, const Result<void>& r) { return r; });
  }
  // Each destination now holds the stage's bytes.
  if (!going.empty() && !broken) {
    step(sftp_digests(*s, paths([](const Move& m) { return m.destination; }), false, broken),
         [](const Move& m, const Result<std::optional<Digest>>& got) -> Result<void> {
           if (!got) return fail(got.error());
           if (!*got || !blake3::equal(**got, m.digest)) return fail(TransferError::checksum());
           return {};
         });
  }
  for (auto i : going) {
    if (broken) out[i] = fail(lost());
  }
  return out;
}

}  // namespace kw_storage::direct
