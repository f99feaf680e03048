#pragma once
// One running instance per user. The first process listens on a Unix socket in the user's private runtime
// folder; a later launch connects, hands over its arguments and working folder, and ends. Both ends check the
// other's user id (SO_PEERCRED), so no other account can reach the running instance.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"

namespace kw_shell {

class Listener {
 public:
  // Called on the listener's own thread with the second launch's arguments (program path first) and its
  // working folder.
  using Callback = std::function<void(std::vector<std::string> args, std::filesystem::path cwd)>;

  // Takes a bound, listening socket; see claim().
  Listener(kw_base::Fd socket, std::filesystem::path path);
  // Stops answering and removes the socket file.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Starts answering later launches; connections made before this wait in the socket's backlog.
  void serve(Callback callback);

 private:
  void loop(Callback callback);
  kw_base::Fd socket_;
  kw_base::Fd wake_[2];
  std::filesystem::path path_;
  std::thread thread_;
};

struct Claim {
  // Set when this process is the running instance; none when the arguments went to another one.
  std::unique_ptr<Listener> listener;
};

// Claims the instance socket in `folder`, or hands `args` and `cwd` to the instance that holds it.
std::expected<Claim, std::string> claim(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                        const std::filesystem::path& cwd);

}  // namespace kw_shell
