#pragma once
// The agent as the rest of the application reaches it: every agent operation given the application handle (the
// runtime that set-up registered is found in the application's managed state).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/shell/app/app.hpp"
#include "apps/desktop/shell/background/run.hpp"
#include "apps/desktop/shell/background/runtime.hpp"
#include "apps/desktop/shell/background/setup.hpp"
#include "apps/desktop/shell/dispatch/channel.hpp"

namespace background {

// The runtime registered by set-up. Asking before set-up is a programming error (it aborts).
Runtime& runtime(kw_shell::App& app);
// Nothing before set-up.
std::shared_ptr<Runtime> find_runtime(kw_shell::App& app);

Settings settings(kw_shell::App& app);
void changed(kw_shell::App& app);
bool finishing(kw_shell::App& app);

// A run for the `backup` command (with its channel) or any other caller (without); see run.hpp.
kw_backup::Result<kw_backup::Progress> run(kw_shell::App& app, kw_backup::Workspace& ws, std::string_view task,
                                           const kw_backup::Trigger& trigger,
                                           std::shared_ptr<kw_shell::dispatch::Channel> channel = nullptr);
std::expected<void, std::string_view> control_backup(kw_shell::App& app, std::int64_t run, Action action);
void backup_all(kw_shell::App& app);

}  // namespace background
