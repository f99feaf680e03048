/*
 * Runs one operation on a workspace while holding a job, and turns its result, an error's code or
 * an exception into the command's Outcome.
 */
#include "apps/desktop/shell/execute/execute.hpp"

#include <optional>

#include "apps/desktop/shell/background/job.hpp"

namespace kw_shell {

dispatch::Outcome execute_json(App& app, const Operation& operation) {
  auto folder = app.data_folder();
  if (!folder) return dispatch::fail("database");
  try {
    auto job = background::Job::start(app);
    if (!job) return dispatch::fail(job.error().code());
    kw_backup::Result<Json> outcome = [&]() -> kw_backup::Result<Json> {
      // The workspace lives only inside this scope: it is closed before the guard goes.
      auto ws = kw_backup::Workspace::open(*folder);
      if (!ws) return std::unexpected(std::move(ws.error()));
      return operation(*ws);
    }();
    if (!outcome) return dispatch::fail(outcome.error().code());
    return std::move(*outcome);
  } catch (...) {
    // Reached by a throw from the job, the opening or the operation; unwinding has already
    // destroyed the workspace, then the job.
    return dispatch::fail("interrupted");
  }
}

}  // namespace kw_shell
