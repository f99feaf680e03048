/*
 * Finds the first problem that would keep an entry out of a backup: type is tested before name and
 * name before readability, so an entry with several problems reports only the earliest.
 */
#include "engine/scan/entry_check.hpp"

#include "base/utf8.hpp"
#include "engine/error.hpp"
#include "engine/scan/metadata.hpp"
#include "protocol/names.hpp"

namespace kw_engine::scan {

InspectionResult inspect_entry(const std::filesystem::path& root, const TraversalEntry& entry) {
  auto md = metadata(entry.path);
  if (!md) return source_code(md.error());
  if (md->is_symlink()) return "sourceLink";
  if (is_dataless(*md)) return "offlineFile";
  if (!md->is_regular() && !md->is_dir()) return "specialFile";
  if (std::filesystem::path(entry.path) != root) {
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, making the whole path the name.
    const std::string_view name = std::string_view(entry.path).substr(entry.path.rfind('/') + 1);
    if (!kw_base::utf8::valid(name) || !kw_protocol::valid_source_name(name)) return "invalidName";
  }
  if (md->is_regular()) {
    auto fd = open_source(entry.path);
    if (!fd) return source_code(fd.error());
    Fd closed(*fd);
  }
  return std::nullopt;
}

InspectionWalk inspection_walk(const std::filesystem::path& root) { return InspectionWalk(Traversal(root, true)); }

}  // namespace kw_engine::scan
