#pragma once
// The application's end of the provider socket: claims the socket file (unless another process already
// answers on it), accepts connections on its own thread and serves each on a worker: the peer must be this
// same user, one request of at most kMaxRequest bytes ended by the peer's shutdown, one answer, then close.
// Every failure closes the connection without an answer; nothing is reported.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "base/fd.hpp"
#include "platform/provider/socket/protocol.hpp"

namespace kw_platform::provider::socket {

// The connection an answer is written onto. Each call reports whether the bytes went out.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  bool write(std::string_view bytes);
  // The rest of the file, from its current offset to its end, in chunks.
  bool send_file(int file);

 private:
  int fd_;
};

// Answers one request onto the connection. False: the request failed (an operation it does not know, a failing
// operation, a failed write); the connection is closed then.
using Answer = std::function<bool(const Request& request, Connection& connection)>;
// Runs one connection's work somewhere that may block; default: a thread of its own.
using Spawn = std::function<void(std::function<void()> work)>;

struct Options {
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{120000};
  Spawn spawn;
};

enum class Started {
  Serving,    // this process answers on the socket now
  Elsewhere,  // another process answers on it; this one must not serve
  Failed,     // binding or setting the file's mode failed
};

class Server {
 public:
  // Stops accepting. The socket file stays, as after a crash: the next start finds nobody listening and
  // replaces it.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  struct Start {
    Started started;
    std::unique_ptr<Server> server;  // set only when serving
  };
  static Start start(const std::filesystem::path& path, Answer answer, Options options = {});

 private:
  Server(kw_base::Fd listener, Answer answer, Options options);
  void loop();
  kw_base::Fd listener_;
  kw_base::Fd wake_[2];
  std::shared_ptr<const Answer> answer_;
  Options options_;
  std::thread thread_;
};

// One connection, start to close, on the calling thread.
void serve(kw_base::Fd connection, const Answer& answer, const Options& options);

}  // namespace kw_platform::provider::socket
