/*
 * Brings smart folders up in two steps, the socket on the calling thread and the domains on a
 * worker that drops failures silently.
 */
#include "apps/desktop/shell/smart/setup.hpp"

#include "apps/desktop/shell/smart/provider.hpp"
#include "apps/desktop/shell/smart/socket/socket.hpp"
#include "backup/smart/smart.hpp"

namespace smart {

// The provider socket and, when this process serves it, the FUSE host of the placeholder file system.
void start_provider_socket(kw_shell::App& app, const std::filesystem::path& data_folder) {
  socket::start(app, data_folder);
}

void setup(kw_shell::App& app, std::filesystem::path data_folder) {
  // The socket starts before the worker because provider() refuses while the serving flag is
  // unset.
  start_provider_socket(app, data_folder);
  // `app` is captured by reference and must outlive this work.
  app.spawn_blocking([&app, folder = std::move(data_folder)] {
    auto ws = kw_backup::Workspace::open(folder);
    if (!ws) return;
    auto all = ws->tasks();
    if (!all) return;
    for (const auto& t : *all) {
      auto policy = ws->smart_policy_for(t);
      // A missing or unreadable policy isn't final: managed files alone also bring the domain
      // back.
      bool takes_part = policy && *policy;
      if (!takes_part) {
        auto managed = ws->has_managed_files(t);
        takes_part = managed && *managed;
      }
      if (!takes_part) continue;
      (void)ws->smart_expire_cache(t.id);
      (void)provider(app, *ws, t, true, 0, false);
    }
  });
}

}  // namespace smart
