#pragma once
// What must hold after any number of interrupted runs and one run to completion, read from the task index,
// the source folder and the target folder on the local disk. Each violation is one line of text.
#include <filesystem>
#include <string>
#include <vector>

#include "backup/records/records.hpp"

namespace kw_crash {

// - every source file and folder (outside skipped subtrees) is the current version, and the target's current
//   copy holds it;
// - every current version is on the target, and every file in the destination is a current version;
// - every numbered version on the target is recorded with its digest, and every recorded earlier version is there;
// - every manifest is named by its digest and agrees with the index, and every version is in a manifest;
// - no pending operation, no dirty entry and no stage is left.
std::vector<std::string> check(const kw_backup::Task& task, const std::filesystem::path& index,
                               const std::filesystem::path& target);

}  // namespace kw_crash
