#pragma once
// The execution pattern of the commands that work on the catalog: on the calling blocking worker, take the job
// guard, open a Workspace on the data folder, run one operation, then close the workspace and release the guard
// (in that order, on every path), and turn the outcome into the command's answer.
#include <functional>
#include <type_traits>

#include "apps/desktop/shell/app/app.hpp"
#include "apps/desktop/shell/dispatch/dispatch.hpp"
#include "backup/workspace.hpp"

namespace kw_shell {

using Operation = std::function<kw_backup::Result<Json>(kw_backup::Workspace&)>;

// "database" when the data folder is not known, "busy" when the guard is refused, the error's code when opening
// or the operation fails, "interrupted" when anything escapes the operation (the process lives on).
dispatch::Outcome execute_json(App& app, const Operation& operation);

// `operation(Workspace&)` returns kw_backup::Result<T> for any T that converts to JSON (void answers null).
template <class Op>
dispatch::Outcome execute(App& app, Op&& operation) {
  return execute_json(app, [&](kw_backup::Workspace& ws) -> kw_backup::Result<Json> {
    auto r = operation(ws);
    if (!r) return std::unexpected(std::move(r.error()));
    if constexpr (std::is_void_v<typename decltype(r)::value_type>) {
      return Json(nullptr);
    } else {
      return Json(std::move(*r));
    }
  });
}

}  // namespace kw_shell
