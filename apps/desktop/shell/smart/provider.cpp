/*
 * Keeps the application's provider host and credential loader in one Provider state and builds the
 * domain checks on it. Installers fill the state through slot(), while readers treat a missing
 * state as no host or the default loader. signal() asks the host for a place, enabled() for its
 * verdict, and provider() combines them for one item or signals the whole domain. The serving flag
 * gates signals and removals, so a process that doesn't serve the socket leaves domains alone.
 */
#include "apps/desktop/shell/smart/provider.hpp"

#include "backup/smart/smart.hpp"
#include "platform/secrets/credentials.hpp"

namespace smart {

namespace pv = kw_platform::provider;
using kw_backup::Error;
using kw_backup::fail;

namespace {
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
}  // namespace

namespace {
// The state is created on first use, so host and credentials can be installed in either order.
std::shared_ptr<Provider> slot(kw_shell::App& app) {
  if (auto p = app.state<Provider>()) return p;
  app.manage(std::make_shared<Provider>());
  return app.state<Provider>();
}
}  // namespace

// Both are set at start (or by a test before its first call), before any worker asks.
void install_host(kw_shell::App& app, std::shared_ptr<pv::ProviderHost> host) { slot(app)->host = std::move(host); }

void install_credentials(kw_shell::App& app, kw_backup::CredentialLoader loader) {
  slot(app)->credentials = std::move(loader);
}

kw_backup::CredentialLoader credentials_of(kw_shell::App& app) {
  auto p = app.state<Provider>();
  if (p && p->credentials) return p->credentials;
  return kw_backup::CredentialLoader(kw_platform::credentials::load);
}

std::shared_ptr<pv::ProviderHost> host_of(kw_shell::App& app) {
  auto p = app.state<Provider>();
  return p ? p->host : nullptr;
}

void close_host(kw_shell::App& app) {
  if (auto host = host_of(app)) host->close();
}

// The acquire load pairs with the store socket::start makes after install_host, so a thread that
// reads true also sees the installed host.
bool ready() { return pv::serving().load(std::memory_order_acquire); }

kw_backup::Result<kw_backup::Task> task(kw_backup::Workspace& ws, std::string_view id) {
  auto all = ws.tasks();
  if (!all) return fail(all.error());
  for (auto& t : *all)
    if (t.id == id) return t;
  return fail(Error::Kind::Invalid);
}

std::optional<std::filesystem::path> signal(kw_shell::App& app, const kw_backup::Task& t, bool register_first,
                                            std::uint64_t item, std::string_view path, std::uint64_t size, bool open) {
  if (!ready()) return std::nullopt;  // another process serves the socket: its domains are not ours to touch
  if (has_nul(t.id) || has_nul(t.name)) return std::nullopt;
  auto host = host_of(app);
  if (!host) return std::nullopt;
  return pv::domain(*host, {{t.id, t.name}, register_first, item, std::string(path), size, open});
}

kw_backup::Result<void> enabled(kw_shell::App& app, std::string_view id) {
  if (has_nul(id)) return fail(Error::Kind::Invalid);
  auto host = host_of(app);
  // A missing host counts as -1, which ends as ProviderUnavailable like other answers besides 0
  // and 1.
  int answer = host ? host->enabled(id) : -1;
  if (answer == 1) return {};
  return fail(answer == 0 ? Error::Kind::ProviderDisabled : Error::Kind::ProviderUnavailable);
}

kw_backup::Result<void> check_provider(kw_shell::App& app, kw_backup::Workspace&, const kw_backup::Task& t,
                                       bool is_enabled, bool retry) {
  // Readiness comes first, so even a task without a policy reports an unserved socket. Beyond
  // that, such a task needs no enabled domain.
  if (!ready()) return fail(Error::Kind::ProviderUnavailable);
  if (!is_enabled) return {};
  if (retry && !signal(app, t, true, 0, "", 0, false)) return fail(Error::Kind::ProviderUnavailable);
  return enabled(app, t.id);
}

kw_backup::Result<void> provider(kw_shell::App& app, kw_backup::Workspace& ws, const kw_backup::Task& t,
                                 bool register_first, std::uint64_t item, bool open) {
  std::uint64_t size = 0;
  std::string path;
  // Item 0 is the domain's root and needs no index record. Another item needs an enabled domain
  // and a numbered record, which supplies the size and path passed to the host.
  if (item != 0) {
    if (auto r = enabled(app, t.id); !r) return r;
    auto items = ws.smart_items(t.id, std::nullopt, 0, item);
    if (!items || items->empty() || !items->front().number) return fail(Error::Kind::ProviderUnavailable);
    size = items->front().size;
    path = items->front().path;
  }
  if (!signal(app, t, register_first, item, path, size, open)) return fail(Error::Kind::ProviderUnavailable);
  return {};
}

void remove_domain(kw_shell::App& app, std::string_view id) {
  if (!ready() || has_nul(id)) return;
  if (auto host = host_of(app)) (void)host->remove(id);
}

}  // namespace smart
