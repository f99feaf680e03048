#pragma once
// Smart folders at start: the provider socket, then, on a worker, every task that uses smart storage gets its
// expired cache files discarded and its domain registered.
#include <filesystem>

#include "apps/desktop/shell/app/app.hpp"

namespace smart {

// Returns at once and reports nothing.
void setup(kw_shell::App& app, std::filesystem::path data_folder);

// Starts the provider socket and, when this process serves it, the production host. Without a socket (no
// $XDG_RUNTIME_DIR, another instance serves it) every domain question answers "providerUnavailable".
void start_provider_socket(kw_shell::App& app, const std::filesystem::path& data_folder);

}  // namespace smart
