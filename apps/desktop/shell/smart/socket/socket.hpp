#pragma once
// The provider socket of this application: where it lives, and the answers the placeholder file system gets
// from the task index (items, folder listings, the change feed, its anchor, a file's verified content). Each
// connection is answered on a blocking worker with its own Workspace.
#include <filesystem>
#include <optional>

#include "apps/desktop/shell/app/app.hpp"
#include "platform/provider/socket/server.hpp"

namespace smart::socket {

// $XDG_RUNTIME_DIR/app.kelpwick.desktop/kw.sock (the folder created 0700); none when the variable is unset or
// the folder cannot be made private.
std::optional<std::filesystem::path> path();

// One request answered from the workspace on `data_folder`.
bool answer(kw_shell::App& app, const std::filesystem::path& data_folder,
            const kw_platform::provider::socket::Request& request, kw_platform::provider::socket::Connection& c);

// Serves the socket at `at` for the life of the process and, when this process serves it, installs the FUSE
// host (running `provider`, kelpwick-provider) as the application's provider host and sets the serving flag.
// False when it does not serve (no path, another instance serves, binding failed): every domain question then
// answers "providerUnavailable".
bool start(kw_shell::App& app, const std::filesystem::path& data_folder,
           const std::optional<std::filesystem::path>& at, const std::filesystem::path& provider,
           kw_platform::provider::socket::Options options = {});

// The application's start: the socket at path() and kelpwick-provider beside the running executable.
void start(kw_shell::App& app, const std::filesystem::path& data_folder);

}  // namespace smart::socket
