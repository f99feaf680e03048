#pragma once
// Where a task keeps its files on the target, below the target folder.
#include <cstdint>
#include <string>
#include <string_view>

namespace kw_backup::pipeline {

// ".kelpwick/<task>/temporary/<name>": the staging file of an operation (or of a manifest, "<digest>.json").
std::string stage_path(std::string_view task, std::string_view name);

// ".kelpwick/<task>/versions/<BLAKE3 of the path's bytes, hex>/<number>": an archived earlier version. One folder
// per path, of fixed length whatever the path holds.
std::string history_path(std::string_view task, std::string_view path, std::uint64_t number);

}  // namespace kw_backup::pipeline
