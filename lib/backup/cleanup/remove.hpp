#pragma once
// Removing one stored version, as the catalog sees it: the storage layer's removal with the catalog's own
// announcement step, whose refusal comes back unchanged.
#include <functional>
#include <string_view>

#include "backup/error.hpp"
#include "base/blake3.hpp"

namespace kw_storage {
class Share;
}

namespace kw_backup::cleanup {

// Deletes the version at `location` after proving its content is `digest`; `before_delete` runs after the proof
// and right before the deletion. Its failure is returned unchanged, with nothing deleted.
Result<void> remove_version(kw_storage::Share& share, std::string_view location, const kw_base::blake3::Digest& digest,
                            const std::function<Result<void>()>& before_delete);

}  // namespace kw_backup::cleanup
