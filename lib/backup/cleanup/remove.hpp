#pragma once
// Removing one stored version, as the catalog sees it: the storage layer's removal with the catalog's own
// announcement step, whose refusal comes back unchanged.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "backup/error.hpp"
#include "base/blake3.hpp"

namespace kw_storage {
class Share;
}

namespace kw_backup::cleanup {

// Deletes the version at `location` after proving its content is `digest`; `before_delete` runs after the proof
// and right before the deletion. Its failure is returned unchanged, with nothing deleted. With `confirm_later`, the
// check that the file is gone is left to confirm_removed.
Result<void> remove_version(kw_storage::Share& share, std::string_view location, const kw_base::blake3::Digest& digest,
                            const std::function<Result<void>()>& before_delete, bool confirm_later = false);
// The check that the versions removed with `confirm_later` are gone, for many at once: "conflict" when one is not.
Result<void> confirm_removed(kw_storage::Share& share, std::span<const std::string> locations);

}  // namespace kw_backup::cleanup
