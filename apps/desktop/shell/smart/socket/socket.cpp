/*
 * Serves the placeholder file system's requests from the task index over a local socket. start()
 * binds the socket, keeps its server, installs the FUSE host and then raises the serving flag that
 * provider.cpp checks. A request reaches answer(), which opens its own Workspace, runs the query
 * and writes to the connection.
 */
#include "apps/desktop/shell/smart/socket/socket.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include "apps/desktop/shell/app/folders.hpp"
#include "apps/desktop/shell/smart/provider.hpp"
#include "backup/smart/smart.hpp"
#include "backup/workspace.hpp"
#include "base/json.hpp"
#include "platform/provider/fuse_host.hpp"
#include "platform/provider/host.hpp"

namespace smart::socket {

namespace fs = std::filesystem;
namespace ps = kw_platform::provider::socket;
namespace pv = kw_platform::provider;

std::optional<fs::path> path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  auto folder = kw_shell::runtime_folder();
  if (!folder) return std::nullopt;
  return *folder / "kw.sock";
}

namespace {

// The records are all read before the first byte goes out; each is written as it is serialised.
template <class Records>
bool write_array(ps::Connection& c, const Records& records) {
  if (!c.write("[")) return false;
  bool first = true;
  for (const auto& r : records) {
    if (!first && !c.write(",")) return false;
    first = false;
    if (!c.write(kw_base::json::dump(r.to_json()))) return false;
  }
  return c.write("]");
}

}  // namespace

// False means the workspace didn't open, the op is unknown, or a query or write failed. Queries
// finish before the first write, so a failed one writes nothing, while an empty listing writes
// "[]".
bool answer(kw_shell::App& app, const fs::path& data_folder, const ps::Request& r, ps::Connection& c) {
  auto ws = kw_backup::Workspace::open(data_folder);
  if (!ws) return false;
  if (r.op == "item") {
    auto items = ws->smart_items(r.task, std::nullopt, 0, r.item);
    return items && write_array(c, *items);
  }
  if (r.op == "children") {
    // Here r.item is the parent and r.after pages its listing; for "item" it is the single record
    // wanted.
    auto items = ws->smart_items(r.task, r.item, r.after, std::nullopt);
    return items && write_array(c, *items);
  }
  if (r.op == "changes") {
    auto changes = ws->smart_changes(r.task, r.after);
    return changes && write_array(c, *changes);
  }
  if (r.op == "anchor") {
    auto anchor = ws->smart_anchor(r.task);
    return anchor && c.write(std::to_string(*anchor));
  }
  if (r.op == "fetch") {
    auto file = ws->smart_fetch(r.task, r.item, credentials_of(app));
    // The kFetched byte goes ahead of the content, so an empty file still differs from a failed
    // fetch, for which nothing is written.
    return file && c.write(std::string(1, ps::kFetched)) && c.send_file(file->get());
  }
  return false;
}

bool start(kw_shell::App& app, const fs::path& data_folder, const std::optional<fs::path>& at,
           const fs::path& provider, ps::Options options) {
  if (!at) return false;
  // Without a caller's spawn, work runs on the application's blocking workers, and `app` must
  // outlive it.
  if (!options.spawn) options.spawn = [&app](std::function<void()> work) { app.spawn_blocking(std::move(work)); };
  auto s = ps::Server::start(
      *at, [&app, data_folder](const ps::Request& r, ps::Connection& c) { return answer(app, data_folder, r, c); },
      std::move(options));
  if (s.started != ps::Started::Serving) return false;
  // The listener answers for the life of the process; nobody waits for it.
  static std::mutex mutex;
  // Servers move here because `s` would otherwise destroy its server when start() returns.
  static std::vector<std::unique_ptr<ps::Server>> servers;
  {
    std::lock_guard lock(mutex);
    servers.push_back(std::move(s.server));
  }
  // The host goes in before the flag: a thread that saw the flag first could find no host and
  // answer providerUnavailable.
  install_host(app, std::make_shared<pv::FuseHost>(data_folder, *at, provider));
  pv::serving().store(true);
  return true;
}

void start(kw_shell::App& app, const fs::path& data_folder) {
  (void)start(app, data_folder, path(), pv::FuseHost::default_executable());
}

}  // namespace smart::socket
