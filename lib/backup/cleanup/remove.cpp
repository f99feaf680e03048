/*
 * Runs the storage layer's removals and turns their errors into the catalog's. Storage only learns
 * yes or no from the step before a deletion, so the step's own error is kept aside and returned
 * ahead of the storage result.
 */
#include "backup/cleanup/remove.hpp"

#include <optional>

#include "storage/share/share.hpp"

namespace kw_backup::cleanup {

Result<void> remove_version(kw_storage::Share& share, std::string_view location, const kw_base::blake3::Digest& digest,
                            const std::function<Result<void>()>& before_delete, bool confirm_later) {
  std::optional<Error> refused;
  auto announce = [&] {
    // Calling an empty function would throw, so without one the deletion simply goes ahead.
    if (!before_delete) return true;
    auto r = before_delete();
    if (!r) refused = std::move(r.error());
    return r.has_value();
  };
  auto removed = confirm_later ? share.remove_backup_unconfirmed(location, digest, announce)
                               : share.remove_backup(location, digest, announce);
  if (refused) return fail(std::move(*refused));
  if (!removed) return fail(Error(removed.error()));
  return {};
}

Result<void> confirm_removed(kw_storage::Share& share, std::span<const std::string> locations) {
  if (auto r = share.confirm_removed(locations); !r) return fail(Error(r.error()));
  return {};
}

}  // namespace kw_backup::cleanup
