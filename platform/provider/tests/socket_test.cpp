// The provider socket end to end over a real Unix socket: claiming the socket (a second server, a leftover
// file, something else at the path), the request rules (size cap, required members, number forms, the peer's
// shutdown ending the request), the client's reading of an answer, and a peer of another user refused.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/unix_socket.hpp"
#include "platform/provider/socket/protocol.hpp"
#include "platform/provider/socket/server.hpp"

namespace fs = std::filesystem;
namespace ps = kw_platform::provider::socket;

namespace {

// Socket paths must stay short: a private folder in /tmp.
struct Folder {
  fs::path path;
  Folder() {
    char tmpl[] = "/tmp/kw-sock-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() { fs::remove_all(path); }
  fs::path sock() const { return path / "kw.sock"; }
};

// Echoes the request for "children", fails for anything else.
struct Echo {
  std::atomic<int> calls{0};
  ps::Answer answer() {
    return [this](const ps::Request& r, ps::Connection& c) {
      ++calls;
      if (r.op != "children") return false;
      return c.write("[" + ps::request_text(r) + "]");
    };
  }
};

kw_base::Fd connect_to(const fs::path& p) {
  auto addr = kw_base::unix_socket::address_of(p);
  kw_base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return kw_base::Fd();
  return fd;
}

// Sends raw bytes, optionally shuts down the sending side, and reads everything until the server closes.
std::string exchange(const fs::path& p, std::string_view bytes, bool shut = true) {
  auto fd = connect_to(p);
  EXPECT_TRUE(fd);
  kw_base::unix_socket::send_all(fd.get(), bytes);
  if (shut) ::shutdown(fd.get(), SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

const std::string kTask = "0123456789abcdef0123456789abcdef";

TEST(ProviderSocket, AnswersOneRequestAndClosesOnEveryMalformedOne) {
  Folder f;
  Echo echo;
  auto s = ps::Server::start(f.sock(), echo.answer());
  ASSERT_EQ(s.started, ps::Started::Serving);
  struct stat st{};
  ASSERT_EQ(::lstat(f.sock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(exchange(f.sock(), R"({"op":"children","task":"t","item":0,"after":7,"extra":[1]})"),
            R"([{"op":"children","task":"t","item":0,"after":7}])");
  const std::string padded = R"({"op":"children","task":"t","item":0,"after":0,"pad":")";
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"missing after", R"({"op":"anchor","task":"t","item":0})"},
      {"item negative", R"({"op":"children","task":"t","item":-1,"after":0})"},
      {"item as float", R"({"op":"children","task":"t","item":1.0,"after":0})"},
      {"item above 64 bits", R"({"op":"children","task":"t","item":18446744073709551616,"after":0})"},
      {"op not a string", R"({"op":1,"task":"t","item":0,"after":0})"},
      {"duplicate key", R"({"op":"children","op":"children","task":"t","item":0,"after":0})"},
      {"trailing data", R"({"op":"children","task":"t","item":0,"after":0} x)"},
      {"not an object", R"(["children","t",0,0])"},
      {"empty", ""},
      {"unknown op", R"({"op":"delete","task":"t","item":0,"after":0})"},
      {"1500 bytes, cut at 1024", padded + std::string(1500 - padded.size() - 2, 'x') + "\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(f.sock(), c.bytes), "") << c.what;
  // Exactly at the cap still parses.
  std::string exact = padded + std::string(ps::kMaxRequest - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), ps::kMaxRequest);
  EXPECT_NE(exchange(f.sock(), exact), "");
}

TEST(ProviderSocket, APeerThatNeverShutsDownIsClosedAtTheReadTimeOut) {
  Folder f;
  Echo echo;
  ps::Options o;
  o.read_timeout = std::chrono::milliseconds(200);
  auto s = ps::Server::start(f.sock(), echo.answer(), o);
  ASSERT_EQ(s.started, ps::Started::Serving);
  EXPECT_EQ(exchange(f.sock(), R"({"op":"children","task":"t","item":0,"after":0})", false), "");
  EXPECT_EQ(echo.calls, 0);
}

TEST(ProviderSocket, ASecondServerDoesNotServeAndALeftoverSocketIsReplaced) {
  Folder f;
  Echo echo;
  {
    auto first = ps::Server::start(f.sock(), echo.answer());
    ASSERT_EQ(first.started, ps::Started::Serving);
    auto second = ps::Server::start(f.sock(), echo.answer());
    EXPECT_EQ(second.started, ps::Started::Elsewhere);
    EXPECT_FALSE(second.server);
    EXPECT_NE(exchange(f.sock(), R"({"op":"children","task":"t","item":0,"after":0})"), "");
  }
  // The first server is gone, its file stays (as after a crash): the next start binds again.
  ASSERT_TRUE(fs::is_socket(f.sock()));
  auto again = ps::Server::start(f.sock(), echo.answer());
  ASSERT_EQ(again.started, ps::Started::Serving);
  EXPECT_NE(exchange(f.sock(), R"({"op":"children","task":"t","item":0,"after":0})"), "");

  // Anything that is not a socket is not ours to remove.
  Folder g;
  std::ofstream(g.sock()) << "keep";
  EXPECT_EQ(ps::Server::start(g.sock(), echo.answer()).started, ps::Started::Failed);
  EXPECT_TRUE(fs::is_regular_file(g.sock()));
}

TEST(ProviderSocket, ClientReadsAnAnswerToTheEndAndSeesAFailureAsNothing) {
  Folder f;
  auto s = ps::Server::start(f.sock(), [](const ps::Request& r, ps::Connection& c) {
    if (r.item == 0) return false;
    return c.write(std::string(1, ps::kFetched)) && c.write(std::string(100000, 'z'));
  });
  ASSERT_EQ(s.started, ps::Started::Serving);
  auto text = ps::ask_text(f.sock(), {"fetch", kTask, 5, 0}, std::chrono::milliseconds(5000));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 100001u);
  EXPECT_FALSE(ps::ask_text(f.sock(), {"fetch", kTask, 0, 0}, std::chrono::milliseconds(5000)));
}

TEST(ProviderSocket, APeerOfAnotherUserGetsNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  Folder f;
  Echo echo;
  auto s = ps::Server::start(f.sock(), echo.answer());
  ASSERT_EQ(s.started, ps::Started::Serving);
  // Only the uid check stands in the way: the folder and the file are opened to everyone for this test.
  ::chmod(f.path.c_str(), 0755);
  ::chmod(f.sock().c_str(), 0666);
  auto addr = *kw_base::unix_socket::address_of(f.sock());
  const std::string req = R"({"op":"children","task":"t","item":0,"after":0})";
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls in the child: its exit status is the number of bytes answered.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(100);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(101);
    // The server may refuse and close before the request is written: that is no answer, not a signal.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 102);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[256];
    ssize_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += n;
    ::_exit(total > 99 ? 99 : static_cast<int>(total));
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(echo.calls, 0);
  // The same request from this user is answered.
  EXPECT_NE(exchange(f.sock(), req), "");
}

}  // namespace
