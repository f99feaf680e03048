// What each command decodes, where it runs and what it does around its workspace operation.
#include <memory>

#include "apps/desktop/shell/app/state.hpp"
#include "apps/desktop/shell/background/agent.hpp"
#include "apps/desktop/shell/commands/commands.hpp"
#include "apps/desktop/shell/commands/sources.hpp"
#include "apps/desktop/shell/commands/targets.hpp"
#include "apps/desktop/shell/execute/execute.hpp"
#include "backup/smart/smart.hpp"
#include "apps/desktop/shell/smart/provider.hpp"

namespace kw_shell::commands {

namespace {

namespace fs = std::filesystem;
namespace ret = kw_engine::retention;
namespace sch = kw_backup::schedule;
using dispatch::Context;
using dispatch::Mode;
using dispatch::Outcome;
using kw_backup::Workspace;

// The managed value of type T; registered here when start-up has not (a racing registration wins).
template <class T>
std::shared_ptr<T> state(App& app) {
  if (auto s = app.state<T>()) return s;
  app.manage(std::make_shared<T>());
  return app.state<T>();
}

// Tasks or schedules changed: the page reloads its lists and the scheduler recomputes its wake-up. Without the
// agent (a start that has not set it up) the page is still told.
void announce(App& app) {
  if (auto rt = background::find_runtime(app)) return background::changed(*rt);
  app.desktop().emit("schedule-changed", Json(nullptr));
}

template <class T>
Outcome answered(const Answer<T>& a) {
  if (!a) return dispatch::fail(a.error());
  return Json(nullptr);
}

// A folder path as the page gets it: its bytes unchanged (one that is not UTF-8 cannot be answered).
Json path_json(const std::optional<fs::path>& p) { return p ? Json(p->native()) : Json(nullptr); }

// Decodes one argument into `out`, or ends the handler with the shell's text for it.
#define KW_ARG(out, expr)                                  \
  auto out = (expr);                                       \
  if (!out) return std::unexpected(std::move(out.error()))

void targets(dispatch::Table& table) {
  table.add("browse_target", Mode::Execute, [](Context& c) -> Outcome {
    KW_ARG(endpoint, c.args.record<kw_backup::Endpoint>("endpoint", kw_backup::read_endpoint));
    KW_ARG(password, c.args.text("password"));
    KW_ARG(folder, c.args.text("folder"));
    KW_ARG(create, c.args.optional_text("create"));
    return execute(c.app, [&](Workspace&) { return browse_target(*endpoint, *password, *folder, *create); });
  });
  table.add("add_target", Mode::Execute, [](Context& c) -> Outcome {
    KW_ARG(endpoint, c.args.record<kw_backup::Endpoint>("endpoint", kw_backup::read_endpoint));
    KW_ARG(password, c.args.text("password"));
    KW_ARG(folder, c.args.optional_text("folder"));
    KW_ARG(channel, c.args.channel("channel"));
    return execute(c.app, [&](Workspace& ws) {
      return add_target(ws, *endpoint, *password, *folder, [&](const Json& m) { (*channel)->send(m); });
    });
  });
  table.add("retest", Mode::Execute, [](Context& c) -> Outcome {
    KW_ARG(id, c.args.text("id"));
    return execute(c.app, [&](Workspace& ws) { return retest(ws, *id); });
  });
}

void sources(dispatch::Table& table) {
  table.add("choose_source", Mode::Blocking, [](Context& c) -> Outcome {
    auto picked = choose_source(c.app.desktop(), *state<ChosenSource>(c.app));
    if (!picked) return dispatch::fail(picked.error());
    return path_json(*picked);
  });
  table.add("inspect_source", Mode::Execute, [](Context& c) -> Outcome {
    KW_ARG(id, c.args.text("id"));
    auto cancelled = state<InspectionCancelled>(c.app);
    cancelled->value.store(false);
    return execute(c.app, [&](Workspace& ws) -> kw_backup::Result<Json> {
      auto issue = ws.inspect_source(*id, [&] { return cancelled->value.load(std::memory_order_acquire); });
      if (!issue) return std::unexpected(std::move(issue.error()));
      return *issue ? Json(**issue) : Json(nullptr);
    });
  });
  table.add("source_permissions", Mode::Blocking, [](Context& c) -> Outcome {
    KW_ARG(id, c.args.optional_text("id"));
    return answered(source_permissions(c.app.data_folder(), *id, *state<ChosenSource>(c.app)));
  });
}

void tasks(dispatch::Table& table) {
  table.add("add_task", Mode::Execute, [](Context& c) -> Outcome {
    KW_ARG(name, c.args.text("name"));
    KW_ARG(source, c.args.path("source"));
    KW_ARG(target, c.args.text("target"));
    KW_ARG(schedule, c.args.record<sch::Schedule>("schedule", sch::read));
    KW_ARG(retention, c.args.record<ret::Retention>("retention", ret::read));
    if (auto ok = accept_source(*state<ChosenSource>(c.app), *source, "source"); !ok) return dispatch::fail(ok.error());
    auto id = execute(c.app, [&](Workspace& ws) {
      return ws.create_with_retention(*name, *source, *target, *schedule, *retention);
    });
    if (id) announce(c.app);
    return id;
  });
  table.add("preview_retention", Mode::Execute, [](Context& c) -> Outcome {
    KW_ARG(id, c.args.text("id"));
    KW_ARG(retention, c.args.record<ret::Retention>("retention", ret::read));
    return execute(c.app, [&](Workspace& ws) -> kw_backup::Result<Json> {
      auto preview = ws.preview(*id, *retention);
      if (!preview) return std::unexpected(std::move(preview.error()));
      return preview->body();
    });
  });
  table.add("update_task", Mode::Execute, [](Context& c) -> Outcome {
    KW_ARG(id, c.args.text("id"));
    KW_ARG(name, c.args.optional_text("name"));
    KW_ARG(schedule, c.args.optional_record<sch::Schedule>("schedule", sch::read));
    KW_ARG(retention, c.args.optional_record<ret::Retention>("retention", ret::read));
    KW_ARG(confirmation, c.args.optional_text("confirmation"));
    auto done = execute(c.app, [&](Workspace& ws) -> kw_backup::Result<void> {
      // A removed task's provider domain goes with it: whether it has one is read before anything changes.
      bool smart_storage = false;
      if (!*name) {
        auto policy = ws.smart_policy(*id);
        if (!policy) return std::unexpected(std::move(policy.error()));
        smart_storage = policy->has_value();
      }
      auto r = ws.configure_with_retention(*id, *name, *schedule, *retention, *confirmation);
      if (r && smart_storage) smart::remove_domain(c.app, *id);
      return r;
    });
    if (done) announce(c.app);
    return done;
  });
  table.add("relocate", Mode::Execute, [](Context& c) -> Outcome {
    KW_ARG(id, c.args.text("id"));
    KW_ARG(source, c.args.path("source"));
    auto ok = accept_source(*state<ChosenSource>(c.app), *source, "wrongFolder");
    if (!ok) return dispatch::fail(ok.error());
    auto done = execute(c.app, [&](Workspace& ws) { return ws.relocate(*id, *source); });
    if (done) announce(c.app);
    return done;
  });
}

// An approval names the deletion review the user confirmed, whatever `full` says: such a run is never forced to
// a full scan.
kw_backup::Trigger trigger(bool full, const std::optional<std::string>& approval) {
  if (approval) return {kw_backup::Trigger::Approved{*approval}};
  if (full) return {kw_backup::Trigger::Full{}};
  return {kw_backup::Trigger::Manual{}};
}

void backups(dispatch::Table& table) {
  table.add("backup", Mode::Execute, [](Context& c) -> Outcome {
    KW_ARG(id, c.args.text("id"));
    KW_ARG(full, c.args.boolean("full"));
    KW_ARG(approval, c.args.optional_text("approval"));
    KW_ARG(channel, c.args.channel("channel"));
    const kw_backup::Trigger how = trigger(*full, *approval);
    // Runs belong to the agent; without it no run can be started or controlled.
    if (!background::find_runtime(c.app)) return dispatch::fail("interrupted");
    // The whole run happens inside, on this worker, with the job guard and the workspace held throughout.
    return execute(c.app, [&](Workspace& ws) { return background::run(c.app, ws, *id, how, *channel); });
  });
}

#undef KW_ARG

}  // namespace

void register_commands(dispatch::Table& table) {
  targets(table);
  sources(table);
  tasks(table);
  backups(table);
}

}  // namespace kw_shell::commands
