#pragma once
// Process start: one instance per user, the window's toolkit, the managed state, the commands, the set-up hook
// and the event loop.
#include <functional>

#include "apps/desktop/shell/dispatch/dispatch.hpp"

namespace kw_shell {

// The process's exit status. `more` adds commands to the table (the window tests' own).
int start(int argc, char** argv, const std::function<void(dispatch::Table&)>& more = {});

}  // namespace kw_shell
