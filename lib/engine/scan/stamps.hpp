#pragma once
// The stamps recorded with the rows of an index, held compactly for one walk that may trust them: a file whose
// stamp is unchanged since its digest was taken has the content of its row, so that walk neither reads it nor
// marks its row changed. Only a walk forced because this process has no change-journal history trusts them; the
// walk that renews the journal's full verification reads everything.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "engine/error.hpp"
#include "engine/scan/metadata.hpp"

namespace kw_engine::scan {

class Stamps {
 public:
  // Every row that carries a stamp.
  static std::expected<Stamps, ScanError> load(kw_base::sqlite::Connection& db);

  // True when the row of `relative` was recorded with exactly this stamp.
  bool unchanged(std::string_view relative, std::string_view stamp) const;
  std::size_t size() const { return rows_.size(); }

 private:
  // (hash of the path, hash of its stamp), sorted; two paths with one hash are both left out.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rows_;
};

// How close to the examination a status change makes a stamp unrecordable.
inline constexpr std::chrono::seconds kStampMargin{3};

// The stamp to record for an entry examined at `examined` (the Env's clock): empty while its status-change time
// lies within kStampMargin of that moment, since a change made right after could leave the same times behind
// (file times are taken from a coarse clock, 2 s steps on FAT).
std::string recordable_stamp(const Metadata& md, std::chrono::system_clock::time_point examined);

}  // namespace kw_engine::scan
