/*
 * Converts requests to and from JSON for both ends and carries out the client's half of an
 * exchange. `ask` returns a connection whose answer is still unread, so a caller can stream it;
 * `ask_text` builds on that and collects the answer up to the end of the stream. A connection
 * carries one request, because closing the sending side is what marks the request's end.
 */
#include "platform/provider/socket/protocol.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "base/json.hpp"
#include "base/unix_socket.hpp"

namespace kw_platform::provider::socket {

namespace json = kw_base::json;

std::optional<Request> parse_request(std::string_view bytes) {
  auto v = json::parse_strict(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  auto op = v->find("op"), task = v->find("task"), item = v->find("item"), after = v->find("after");
  // An absent "item" or "after" is not read as 0; the whole request is refused.
  if (op == v->end() || task == v->end() || item == v->end() || after == v->end()) return std::nullopt;
  if (!op->is_string() || !task->is_string()) return std::nullopt;
  auto i = json::as_u64(*item), a = json::as_u64(*after);
  if (!i || !a) return std::nullopt;
  return Request{op->get<std::string>(), task->get<std::string>(), *i, *a};
}

std::string request_text(const Request& r) {
  json::Value v = json::Value::object();
  v["op"] = r.op;
  v["task"] = r.task;
  v["item"] = r.item;
  v["after"] = r.after;
  return json::dump(v);
}

std::expected<kw_base::Fd, int> ask(const std::filesystem::path& path, const Request& r,
                                    std::chrono::milliseconds wait) {
  auto addr = kw_base::unix_socket::address_of(path);
  if (!addr) return std::unexpected(ENAMETOOLONG);
  kw_base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return std::unexpected(errno);
  // Only the application of this same user may answer: anyone else could serve forged content.
  if (!kw_base::unix_socket::same_user(fd.get())) return std::unexpected(EPERM);
  // Set before the first byte goes out, so that a peer that stops reading cannot hold up the send
  // either.
  if (!kw_base::unix_socket::set_timeouts(fd.get(), wait, wait)) return std::unexpected(errno);
  // Without the shutdown the server would go on waiting for more of the request. EPIPE stands in
  // when errno is 0, so the caller never gets an error of 0.
  if (!kw_base::unix_socket::send_all(fd.get(), request_text(r)) || ::shutdown(fd.get(), SHUT_WR) != 0)
    return std::unexpected(errno ? errno : EPIPE);
  return fd;
}

std::optional<std::string> ask_text(const std::filesystem::path& path, const Request& r,
                                    std::chrono::milliseconds wait, std::size_t limit) {
  auto fd = ask(path, r, wait);
  if (!fd) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A read that timed out ends here as well, and the part already received is dropped.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each append: an answer of exactly `limit` bytes passes, and the text exceeds
    // the limit by at most one buffer before it is given up.
    if (out.size() > limit) return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kw_platform::provider::socket
