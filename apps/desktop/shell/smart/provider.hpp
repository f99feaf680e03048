#pragma once
// The application's side of a task's provider domain: which host presents the domains, whether this process
// serves the provider socket, and the checks and signals every smart-folder operation makes before it relies
// on the domain.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/shell/app/app.hpp"
#include "backup/workspace.hpp"
#include "platform/provider/host.hpp"

namespace smart {

// The process's host of provider domains, registered once at set-up (tests register a scripted one). None
// registered: every domain question is answered as by a machine without a host.
struct Provider {
  std::shared_ptr<kw_platform::provider::ProviderHost> host;
  kw_backup::CredentialLoader credentials;  // empty: the keyring
};
void install_host(kw_shell::App& app, std::shared_ptr<kw_platform::provider::ProviderHost> host);
std::shared_ptr<kw_platform::provider::ProviderHost> host_of(kw_shell::App& app);
// At quit: the host ends every domain's presentation (no placeholder mount outlives the application).
void close_host(kw_shell::App& app);
// Target passwords for smart operations: the keyring unless set-up installed another loader (tests).
void install_credentials(kw_shell::App& app, kw_backup::CredentialLoader loader);
kw_backup::CredentialLoader credentials_of(kw_shell::App& app);

// True once this process serves the provider socket.
bool ready();

// The first live task with this id; "invalid" when there is none.
kw_backup::Result<kw_backup::Task> task(kw_backup::Workspace& ws, std::string_view id);

// Registers (when asked) and signals the task's domain, and resolves the item (0: the domain's root). None when
// this process does not serve the socket, the task's id or name holds a NUL, or the host gave no place.
std::optional<std::filesystem::path> signal(kw_shell::App& app, const kw_backup::Task& task, bool register_first,
                                            std::uint64_t item, std::string_view path, std::uint64_t size, bool open);

// The host's enabled answer as an outcome: 1 success, 0 "providerDisabled", else "providerUnavailable";
// a task id with a NUL: "invalid".
kw_backup::Result<void> enabled(kw_shell::App& app, std::string_view task_id);

kw_backup::Result<void> check_provider(kw_shell::App& app, kw_backup::Workspace& ws, const kw_backup::Task& task,
                                       bool enabled, bool retry);
kw_backup::Result<void> provider(kw_shell::App& app, kw_backup::Workspace& ws, const kw_backup::Task& task,
                                 bool register_first, std::uint64_t item, bool open);

// Removes the task's domain when this process serves the socket; the answer is ignored.
void remove_domain(kw_shell::App& app, std::string_view task_id);

}  // namespace smart
