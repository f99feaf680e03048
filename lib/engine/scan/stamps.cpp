/*
 * Turns the stamped rows of an index into a sorted table of 64-bit hash pairs, then finds a path
 * in it by binary search to tell whether its stamp is still the recorded one. Loading sorts before
 * it drops ambiguous paths, and the lookup relies on that order. Whether a new stamp may be
 * recorded at all is decided separately, from the age of the last status change.
 */
#include "engine/scan/stamps.hpp"

#include <algorithm>
#include <cstring>

#include "base/blake3.hpp"

namespace kw_engine::scan {
namespace {

std::uint64_t hash64(std::string_view text) {
  const auto d = kw_base::blake3::hash(text);
  std::uint64_t v = 0;
  std::memcpy(&v, d.data(), sizeof v);
  return v;
}

}  // namespace

std::expected<Stamps, ScanError> Stamps::load(kw_base::sqlite::Connection& db) {
  Stamps s;
  auto q = db.prepare("SELECT path, stamp FROM entries WHERE stamp IS NOT NULL");
  if (!q) return std::unexpected(ScanError::database(q.error()));
  auto read = kw_base::sqlite::each_row(
      *q, [&](const kw_base::sqlite::Stmt& row) { s.rows_.emplace_back(hash64(row.text(0)), hash64(row.text(1))); });
  if (!read) return std::unexpected(ScanError::database(read.error()));
  std::ranges::sort(s.rows_);
  // A path hash shared by two rows could vouch for the wrong one: such paths are simply read again.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
  kept.reserve(s.rows_.size());
  // Sorting put equal path hashes side by side, so i..j is one run: of hashes 3, 5, 5, 9 only 3
  // and 9 are kept.
  for (std::size_t i = 0; i < s.rows_.size();) {
    std::size_t j = i + 1;
    while (j < s.rows_.size() && s.rows_[j].first == s.rows_[i].first) ++j;
    if (j == i + 1) kept.push_back(s.rows_[i]);
    i = j;
  }
  s.rows_ = std::move(kept);
  return s;
}

bool Stamps::unchanged(std::string_view relative, std::string_view stamp) const {
  if (stamp.empty()) return false;
  const std::uint64_t key = hash64(relative);
  auto it = std::ranges::lower_bound(rows_, key, {}, &std::pair<std::uint64_t, std::uint64_t>::first);
  return it != rows_.end() && it->first == key && it->second == hash64(stamp);
}

std::string recordable_stamp(const Metadata& md, std::chrono::system_clock::time_point examined) {
  if (!md.changed) return {};
  const std::int64_t changed_ns = md.changed->sec * 1'000'000'000 + md.changed->nsec;
  const std::int64_t examined_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(examined.time_since_epoch()).count();
  // With the 3 s margin, a change at 100 s examined at 102 s gives no stamp (100 > 99); examined
  // at 103 s it does.
  if (changed_ns > examined_ns - std::chrono::nanoseconds(kStampMargin).count()) return {};
  return stamp(md);
}

}  // namespace kw_engine::scan
