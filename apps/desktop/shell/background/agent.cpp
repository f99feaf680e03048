/*
 * Forwards the agent operations that take the application handle to the overloads that take a
 * Runtime, after looking that runtime up in the application's managed state.
 */
#include "apps/desktop/shell/background/agent.hpp"

#include <cstdio>
#include <cstdlib>

namespace background {

std::shared_ptr<Runtime> find_runtime(kw_shell::App& app) { return app.state<Runtime>(); }

Runtime& runtime(kw_shell::App& app) {
  auto rt = find_runtime(app);
  if (!rt) {
    std::fputs("background: the agent is used before its set-up\n", stderr);
    std::abort();
  }
  return *rt;  // the application keeps it for the life of the process
}

Settings settings(kw_shell::App& app) { return settings(runtime(app)); }
void changed(kw_shell::App& app) { changed(runtime(app)); }
bool finishing(kw_shell::App& app) { return finishing(runtime(app)); }

kw_backup::Result<kw_backup::Progress> run(kw_shell::App& app, kw_backup::Workspace& ws, std::string_view task,
                                           const kw_backup::Trigger& trigger,
                                           std::shared_ptr<kw_shell::dispatch::Channel> channel) {
  // Without a channel `send` stays an empty function, which run() tests for: such a run gets no
  // entry in the controls map, so control_backup answers "invalid" for it. The wrapper shares
  // ownership of the channel, and its constant true means that sending never ends a paused run as
  // cancelled.
  Channel send;
  if (channel) {
    send = [channel](const kw_base::json::Value& message) {
      channel->send(message);
      return true;
    };
  }
  return run(runtime(app), ws, task, trigger, send);
}

std::expected<void, std::string_view> control_backup(kw_shell::App& app, std::int64_t run, Action action) {
  return control_backup(runtime(app), run, action);
}

void backup_all(kw_shell::App& app) { backup_all(runtime(app)); }

}  // namespace background
