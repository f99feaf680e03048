/*
 * Registers the overview, history, versions and issues commands and builds their answers from
 * Workspace calls. Three of them pass on the result of a single call. overview combines several:
 * it lists the tasks, adds to each a storage mode that smart_automatic reads from the task's own
 * index, then appends the targets and the runs from offset 0.
 */
#include "apps/desktop/shell/execute/reads.hpp"

#include "apps/desktop/shell/execute/execute.hpp"
#include <sqlite3.h>

#include "base/sqlite.hpp"

namespace kw_shell::reads {

namespace sqlite = kw_base::sqlite;

// There is no default case: Unknown, and any value outside the enumerators, ends at the last
// return.
std::string_view name(StorageMode mode) {
  switch (mode) {
    case StorageMode::Off: return "off";
    case StorageMode::Manual: return "manual";
    case StorageMode::Automatic: return "automatic";
    case StorageMode::Unknown: break;
  }
  return "unknown";
}

// Gives no value when the index has no policy (version 1 to 4, or no row), true or false from the
// automatic column, and an error when the index cannot be read or its version is outside 1 to 6.
kw_backup::Result<std::optional<bool>> smart_automatic(kw_backup::Workspace& ws, const kw_backup::Task& task) {
  // Read-only, never created: a missing or damaged index is this task's failure alone.
  auto db = sqlite::Connection::open(ws.index(task.id), sqlite::Open::ReadOnly);
  if (!db) return std::unexpected(kw_backup::Error(db.error()));
  // A run of the task holds the index's write lock: answer at once rather than wait for it.
  if (task.error && *task.error == "busy") sqlite3_busy_timeout(db->raw(), 0);
  auto version = db->user_version();
  if (!version) return std::unexpected(kw_backup::Error(version.error()));
  if (*version < 1 || *version > 6) return std::unexpected(kw_backup::Error(kw_backup::Error::Kind::Database));
  if (*version <= 4) return std::optional<bool>();  // smart tables arrive with version 5
  auto automatic = db->query("SELECT automatic FROM smart_policy WHERE singleton = 1");
  if (!automatic) return std::unexpected(kw_backup::Error(automatic.error()));
  auto row = automatic->step();
  if (!row) return std::unexpected(kw_backup::Error(row.error()));
  if (!*row) return std::optional<bool>();
  // A value of 1 gives true; 0, or a column without a value, gives false.
  return std::optional<bool>(automatic->opt_i64(0).value_or(0) != 0);
}

kw_backup::Result<Json> overview(kw_backup::Workspace& ws) {
  auto tasks = ws.tasks();
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  Json listed = Json::array();
  for (const auto& task : *tasks) {
    // Stays Unknown when smart_automatic fails, so one unreadable index marks its own task and the
    // rest of the list is still built.
    StorageMode mode = StorageMode::Unknown;
    if (auto policy = smart_automatic(ws, task)) {
      mode = !*policy ? StorageMode::Off : **policy ? StorageMode::Automatic : StorageMode::Manual;
    }
    Json entry = Json::object();
    kw_backup::write_fields(entry, task);
    entry["storage_mode"] = name(mode);
    listed.push_back(std::move(entry));
  }
  auto targets = ws.targets();
  if (!targets) return std::unexpected(std::move(targets.error()));
  auto runs = ws.runs(0);
  if (!runs) return std::unexpected(std::move(runs.error()));
  Json out = Json::object();
  out["tasks"] = std::move(listed);
  out["targets"] = *targets;
  out["runs"] = *runs;
  return out;
}

void register_commands(dispatch::Table& table) {
  using dispatch::Context;
  using dispatch::Mode;
  table.add("overview", Mode::Execute, [](Context& c) -> dispatch::Outcome { return execute_json(c.app, overview); });
  // Arguments are decoded before execute, so a bad one is answered without taking the job guard or
  // opening the workspace.
  table.add("history", Mode::Execute, [](Context& c) -> dispatch::Outcome {
    auto offset = c.args.u64("offset");
    if (!offset) return std::unexpected(offset.error());
    return execute(c.app, [&](kw_backup::Workspace& ws) { return ws.runs(*offset); });
  });
  table.add("versions", Mode::Execute, [](Context& c) -> dispatch::Outcome {
    auto id = c.args.text("id");
    if (!id) return std::unexpected(id.error());
    auto filter = c.args.text("filter");
    if (!filter) return std::unexpected(filter.error());
    auto offset = c.args.u64("offset");
    if (!offset) return std::unexpected(offset.error());
    return execute(c.app, [&](kw_backup::Workspace& ws) { return ws.versions(*id, *filter, *offset); });
  });
  table.add("issues", Mode::Execute, [](Context& c) -> dispatch::Outcome {
    auto run = c.args.i64("run");
    if (!run) return std::unexpected(run.error());
    auto offset = c.args.u64("offset");
    if (!offset) return std::unexpected(offset.error());
    return execute(c.app, [&](kw_backup::Workspace& ws) { return ws.issues(*run, *offset); });
  });
}

}  // namespace kw_shell::reads
