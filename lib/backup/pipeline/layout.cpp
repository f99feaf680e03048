/*
 * Builds the target paths of staging files and archived versions as plain text without touching
 * the target; equal arguments give equal paths.
 */
#include "backup/pipeline/layout.hpp"

#include <fmt/format.h>

#include "base/blake3.hpp"

namespace kw_backup::pipeline {

std::string stage_path(std::string_view task, std::string_view name) {
  return fmt::format(".kelpwick/{}/temporary/{}", task, name);
}

std::string history_path(std::string_view task, std::string_view path, std::uint64_t number) {
  return fmt::format(".kelpwick/{}/versions/{}/{}", task, kw_base::blake3::to_hex(kw_base::blake3::hash(path)), number);
}

}  // namespace kw_backup::pipeline
