#pragma once
// The check behind a source inspection: which problem a backup would meet at one walked entry, without opening an
// index or writing anything. The walk itself is SourceWalk, driven one item at a time.
#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/scan/traversal.hpp"
#include "engine/scan/walk.hpp"

namespace kw_engine::scan {

// Nothing for an entry a backup can take, else its skip code.
using InspectionResult = std::optional<std::string_view>;
using InspectionWalk = SourceWalk<InspectionResult>;

// One entry below `root` (or `root` itself, which is exempt from the name rule): "sourceLink", "offlineFile",
// "invalidName", "specialFile", or the code of a failed metadata read or open (sourceDenied, sourceMissing,
// readFailed).
InspectionResult inspect_entry(const std::filesystem::path& root, const TraversalEntry& entry);

// The walk of an inspection: `root` itself first, then everything below it; links are never followed.
InspectionWalk inspection_walk(const std::filesystem::path& root);

}  // namespace kw_engine::scan
