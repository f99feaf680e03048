// Moving reviewed copies to the Trash under protection of their backed-up versions.
#include <set>

#include "apps/desktop/shell/organizer/scan/scan.hpp"
#include "apps/desktop/shell/organizer/trash.hpp"
#include "backup/organizer/protection.hpp"

namespace organizer::scan {

using kw_backup::Error;
using kw_backup::fail;
using kw_backup::Result;

// Works through the report group by group. In each, one unselected copy is the reference against
// which the selected ones are proved before they are moved. A copy that fails is recorded with its
// error code and the rest continue.
Result<Receipt> Report::clean(kw_backup::Workspace& workspace, const std::vector<std::uint64_t>& ids,
                              const Trash& move, const std::function<void(std::uint64_t)>& progress) {
  auto valid = validate(ids);
  if (!valid) return fail(valid.error());
  const std::set<std::uint64_t> selected(valid->begin(), valid->end());
  Receipt receipt;
  for (const auto& g : groups) {
    if (g.empty()) return fail(Error::Kind::Invalid);
    // The first copy not selected is the one that stays. A group with none is refused, since its
    // last copy would otherwise go.
    const CopyInfo* kept = nullptr;
    for (const CopyInfo& c : g) {
      if (!selected.count(c.id)) {
        kept = &c;
        break;
      }
    }
    if (!kept) return fail(Error::Kind::Invalid);
    for (const CopyInfo& copy : g) {
      if (!selected.count(copy.id)) continue;
      // Proved once more against the copy that stays, without pauses: any difference is "changed".
      Result<void> outcome = compare(*kept, copy, nullptr);
      if (!outcome) {
        outcome = fail(Error::Kind::Changed);
      } else {
        outcome = workspace.with_protection(
            copy.path,
            [&]() -> Result<void> {
              // Both files are checked again right before the move, because either could have
              // changed since the comparison.
              if (!kept->checked() || !copy.checked()) return fail(Error::Kind::Changed);
              // Whatever the Trash answered, a refusal is an I/O error ("source").
              auto moved = move(copy.path);
              if (!moved && !moved.error().is(Error::Kind::Io)) return fail(std::make_error_code(std::errc::io_error));
              return moved;
              return {};
            },
            [&] { return copy.checked().has_value(); });
      }
      if (outcome) receipt.moved.push_back(copy.id);
      else receipt.failed.emplace_back(copy.id, std::string(outcome.error().code()));
      // Counts failures too: with three selected copies and the second failing, the calls are 1, 2
      // and 3.
      if (progress) progress(receipt.moved.size() + receipt.failed.size());
    }
  }
  const std::set<std::uint64_t> moved(receipt.moved.begin(), receipt.moved.end());
  count -= std::min<std::uint64_t>(count, moved.size());
  for (auto& g : groups) std::erase_if(g, [&](const CopyInfo& c) { return moved.count(c.id) != 0; });
  // One remaining copy is no duplicate. A group of three with two moved is dropped; with one
  // moved, it stays with two. Copies that failed to move remain listed.
  std::erase_if(groups, [](const std::vector<CopyInfo>& g) { return g.size() < 2; });
  return receipt;
}

}  // namespace organizer::scan
