#pragma once
// The end of the desktop session as this process hears of it: a client of the session manager
// (org.gnome.SessionManager) on the session bus. When the user logs out, the manager first asks every client
// whether the session may end (a client may refuse with a reason the manager shows), then tells it to end.
// Without a session manager on the bus there is nothing to hear, and the process ends with its signals.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kw_platform::session {

struct Handlers {
  // May the session end now? A text refuses, and the manager shows it to the user.
  std::function<std::optional<std::string>()> query;
  // The session ends (also after a refusal the user overrode): the process should end.
  std::function<void()> end;
};

class Client {
 public:
  // Registers `app_id` with the session manager; the handlers run on the thread whose main context is the
  // default one when it is called (the main thread). Nothing when no session manager answers.
  static std::unique_ptr<Client> connect(std::string_view app_id, Handlers handlers);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& path() const { return path_; }

 private:
  Client() = default;
  static void on_signal(void* connection, const char*, const char*, const char*, const char* signal, void* params,
                        void* self);
  void respond(bool ok, const std::string& reason);

  void* bus_ = nullptr;  // GDBusConnection
  unsigned subscription_ = 0;
  std::string path_;
  Handlers handlers_;
};

}  // namespace kw_platform::session
