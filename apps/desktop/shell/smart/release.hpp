#pragma once
// Releasing through the application: the domain is registered and must be enabled before anything is tried,
// every placeholder must resolve before its local file goes to the Trash, and the domain is signalled after.
#include <string_view>

#include "apps/desktop/shell/app/app.hpp"
#include "backup/smart/smart.hpp"
#include "backup/workspace.hpp"

namespace smart {

kw_backup::Result<kw_backup::smart::ReleaseResult> release(kw_shell::App& app, kw_backup::Workspace& ws,
                                                           std::string_view task,
                                                           const kw_backup::smart::ReleaseRequest& request);

// After a successful backup run: expires the cache and, under an automatic policy, releases and stores the
// outcome as the task's storage warning. True when a warning was stored.
bool automatic(kw_shell::App& app, kw_backup::Workspace& ws, std::string_view task);

}  // namespace smart
