// Whether a task's source folder can be read as a whole: the folder itself against what its index recorded at
// binding, then a walk up to the first entry with a problem. Reads only; the index is opened read-only.
#include "backup/pipeline/tables.hpp"
#include "backup/workspace.hpp"
#include "base/utf8.hpp"
#include "engine/error.hpp"
#include "engine/scan/entry_check.hpp"
#include "engine/scan/metadata.hpp"

namespace kw_backup {

namespace sql = kw_base::sqlite;
namespace scan = kw_engine::scan;

namespace {

std::optional<SourceIssue> issue(std::string_view code, std::string_view path) {
  return SourceIssue{std::string(code), kw_base::utf8::lossy(path)};
}

// The identity the index recorded for its source when it was bound.
Result<std::string> recorded_identity(const std::filesystem::path& file, const Task& task) {
  auto index = sql::Connection::open(file, sql::Open::ReadOnly);
  if (!index) return fail(Error::Kind::Database);
  if (auto v = pipeline::binding_version(*index, task); !v) return fail(v.error());
  auto q = index->prepare("SELECT identity FROM source");
  if (!q) return fail(Error::Kind::Database);
  auto row = q->step();
  if (!row || !*row || q->is_null(0)) return fail(Error::Kind::Database);
  return q->text(0);
}

}  // namespace

Result<std::optional<SourceIssue>> Workspace::inspect_source(std::string_view id,
                                                             const std::function<bool()>& cancelled) {
  auto t = task(id);
  if (!t) return fail(t.error());
  auto recorded = recorded_identity(index(t->id), *t);
  if (!recorded) return fail(recorded.error());

  const std::filesystem::path& root = t->source;
  const std::string& root_text = root.native();
  auto md = scan::metadata(root);
  if (!md) return issue(scan::source_code(md.error()), root_text);
  if (md->is_symlink()) return issue("sourceLink", root_text);
  if (scan::is_dataless(*md)) return issue("offlineFile", root_text);
  if (md->is_regular()) return issue("changed", root_text);
  if (!md->is_dir()) return issue("specialFile", root_text);
  if (scan::root_identity(*md) != *recorded) return issue("changed", root_text);

  auto walk = scan::inspection_walk(root);
  const scan::InspectionWalk::Check check = [&](const scan::TraversalEntry& e) { return scan::inspect_entry(root, e); };
  while (auto item = walk.next_checked(check)) {
    if (cancelled && cancelled()) return fail(Error::Kind::Cancelled);
    if (auto* err = std::get_if<scan::TraversalError>(&*item)) {
      return issue(err->io ? scan::source_code(err->io) : "sourceUnsupported", err->path ? *err->path : root_text);
    }
    const auto& checked = std::get<scan::InspectionWalk::Checked>(*item);
    if (checked.result) return issue(*checked.result, checked.entry.path);
  }
  return std::optional<SourceIssue>{};
}

}  // namespace kw_backup
