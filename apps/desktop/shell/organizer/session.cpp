/*
 * Hands out the session under a lock that is tried once, and gives each accepted selection a new
 * ticket that replaces the previous review.
 */
#include "apps/desktop/shell/organizer/session.hpp"

namespace organizer {

using kw_backup::Error;
using kw_backup::fail;
using kw_backup::Result;

Result<Organizer::Held> Organizer::session() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock || broken_.load()) return fail(Error::Kind::Busy);
  return Held(this, std::move(lock));
}

Result<std::uint64_t> Session::review(std::uint64_t wanted, const std::vector<std::uint64_t>& ids) {
  if (wanted != generation || !report) return fail(Error::Kind::PreviewChanged);
  if (auto valid = report->validate(ids); !valid) return fail(valid.error());
  // A refused selection returns before this step, so the earlier review and its ticket stay as
  // they were.
  ++tickets;
  reviewed = Review{tickets, ids};
  return tickets;
}

}  // namespace organizer
