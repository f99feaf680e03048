// FTP and FTPS against the real ProFTPD: opening (trust, login, folder), the existence test every operation
// uses, and uploads that never replace a file.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "storage/direct/files/ftp.hpp"
#include "storage/direct/files/tests/fixture.hpp"

// What the client asks libcurl's wait to watch beside the transfer's own sockets, seen from the socket itself:
// its local port and the port of its peer, for as long as a test records.
namespace watched {
std::mutex mutex;
bool recording = false;
std::vector<std::pair<int, int>> sockets;  // (local port, peer port)

int port_of(int fd, bool peer) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0 || a.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}
}  // namespace watched

extern "C" CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeout_ms, int* ret) {
  using Real = CURLMcode (*)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "curl_multi_poll"));
  {
    std::lock_guard g(watched::mutex);
    for (unsigned i = 0; watched::recording && i < count; ++i) {
      watched::sockets.emplace_back(watched::port_of(extra[i].fd, false), watched::port_of(extra[i].fd, true));
    }
  }
  return real(multi, extra, count, timeout_ms, ret);
}

namespace kw_storage::direct::files {
namespace {

using testing::Kind;

class FtpBoth : public ::testing::TestWithParam<Kind> {};

std::expected<void, std::error_code> ignore(std::span<const std::uint8_t>) { return {}; }

TEST_P(FtpBoth, ExistsIgnoresAsciiCaseAndListsTheParent) {
  auto o = testing::open_fresh(GetParam(), "exists");
  std::filesystem::create_directories(o.where.local / "Sub Dir");
  testing::write_text(o.where.local / "Report.TXT", "x");
  testing::write_text(o.where.local / "Sub Dir" / "Inner.bin", "y");
  auto* ftp = o.files.ftp();
  ASSERT_NE(ftp, nullptr);
  struct Case {
    const char* path;
    bool exists;
  } cases[] = {{"report.txt", true}, {"REPORT.TXT", true}, {"Report", false},   {"Inner.bin", false},
               {"sub dir", true},    {"Sub Dir/inner.BIN", true}, {"Sub Dir/Report.TXT", false}};
  for (const auto& c : cases) {
    auto r = ftp_exists(*ftp, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(*r, c.exists) << c.path;
  }
  // A name this connection stores after the folder was listed counts in every spelling, as one stored by
  // someone else (found by its exact name) does.
  testing::write_text(o.where.local / "source", "z");
  auto src = LocalFile::open_read(o.where.local / "source");
  ASSERT_TRUE(src);
  auto stored = o.files.put("Late.Txt", *src, std::nullopt);
  ASSERT_TRUE(stored) << stored.error().code();
  testing::write_text(o.where.local / "Other.txt", "w");
  for (const char* p : {"late.txt", "LATE.TXT", "Other.txt"}) {
    auto r = ftp_exists(*ftp, p);
    ASSERT_TRUE(r) << p;
    EXPECT_TRUE(*r) << p;
  }
  auto no_parent = ftp_exists(*ftp, "missing/x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().kind, TransferError::Kind::Remote);
}

TEST_P(FtpBoth, PutOntoAnExistingFileIsAConflict) {
  auto o = testing::open_fresh(GetParam(), "put");
  testing::write_text(o.where.local / "Taken.txt", "original");
  testing::write_text(o.where.local / "source", "replacement");
  auto src = LocalFile::open_read(o.where.local / "source");
  ASSERT_TRUE(src);
  for (const char* p : {"Taken.txt", "taken.TXT"}) {
    ASSERT_TRUE(src->rewind());
    auto r = o.files.put(p, *src, std::nullopt);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().code(), "conflict") << p;
  }
  EXPECT_EQ(testing::read_text(o.where.local / "Taken.txt"), "original");
  ASSERT_TRUE(src->rewind());
  ASSERT_TRUE(o.files.put("new.txt", *src, std::nullopt));
  EXPECT_EQ(testing::read_text(o.where.local / "new.txt"), "replacement");
}

TEST_P(FtpBoth, FetchOfAMissingFileIsAbsent) {
  auto o = testing::open_fresh(GetParam(), "fetch");
  auto r = o.files.fetch("nothing.txt", ignore);
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_FALSE(*r);
  auto del = o.files.delete_("nothing.txt", "");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().code(), "transfer");
}

// A transfer the server refuses (a RETR of a folder; on FTPS the refusal comes as the server drops the data
// connection being secured) fails alone: every later answer belongs to its own command. A read of a file that
// should be there (RETR first) answers exactly as the plain read when it is not.
TEST_P(FtpBoth, ARefusedTransferLeavesLaterAnswersInStep) {
  auto o = testing::open_fresh(GetParam(), "refused");
  std::filesystem::create_directory(o.where.local / "folder");
  testing::write_text(o.where.local / "file", "content");
  for (bool expected : {false, true, false}) {
    auto fetch = [&](const char* path, const Sink& sink) {
      return expected ? o.files.fetch_expected(path, sink) : o.files.fetch(path, sink);
    };
    auto refused = fetch("folder", ignore);
    ASSERT_FALSE(refused) << expected;
    EXPECT_EQ(refused.error().code(), "transfer");
    std::string got;
    auto read = fetch("file", [&](std::span<const std::uint8_t> b) -> std::expected<void, std::error_code> {
      got.append(reinterpret_cast<const char*>(b.data()), b.size());
      return {};
    });
    ASSERT_TRUE(read) << read.error().code();
    EXPECT_TRUE(*read);
    EXPECT_EQ(got, "content");
    auto missing = fetch("missing", ignore);
    ASSERT_TRUE(missing) << missing.error().code();
    EXPECT_FALSE(*missing);
  }
}

// After a failed request the next one runs on a new control connection, and the socket watched beside libcurl's
// own is that new connection, never the one being replaced (which may still be open, or closed and its number
// reused).
TEST_P(FtpBoth, TheWatchedSocketIsTheCurrentControlConnection) {
  const auto port = static_cast<int>(testing::server(GetParam()).address.port);
  auto o = testing::open_fresh(GetParam(), "watch");
  std::filesystem::create_directory(o.where.local / "folder");
  testing::write_text(o.where.local / "file", std::string(100'000, 'x'));
  auto control_ports = [&] {
    std::set<int> local;
    for (int fd = 0; fd < 1024; ++fd) {
      if (watched::port_of(fd, true) == port) local.insert(watched::port_of(fd, false));
    }
    return local;
  };
  // The ports of the sockets watched while the file is read.
  auto watched_reading = [&] {
    {
      std::lock_guard g(watched::mutex);
      watched::sockets.clear();
      watched::recording = true;
    }
    std::size_t got = 0;
    auto read = o.files.fetch("file", [&](std::span<const std::uint8_t> b) -> std::expected<void, std::error_code> {
      got += b.size();
      return {};
    });
    std::lock_guard g(watched::mutex);
    watched::recording = false;
    EXPECT_TRUE(read && *read);
    EXPECT_EQ(got, 100'000u);
    EXPECT_FALSE(watched::sockets.empty()) << "the control connection was not watched";
    std::set<int> local;
    for (const auto& [mine, peer] : watched::sockets) {
      EXPECT_EQ(peer, port) << "a socket that is no control connection";
      local.insert(mine);
    }
    return local;
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_FALSE(o.files.fetch("folder", ignore));
    const auto replaced = control_ports();
    for (int p : watched_reading()) EXPECT_FALSE(replaced.contains(p)) << "the connection replaced after the failure";
    // Without a failure the same connection carries on, and it is the one watched.
    const auto kept = control_ports();
    for (int p : watched_reading()) EXPECT_TRUE(kept.contains(p)) << "a connection other than the one kept";
  }
}

TEST_P(FtpBoth, FoldersAndDirectoryChecks) {
  auto o = testing::open_fresh(GetParam(), "dirs");
  testing::write_text(o.where.local / "plain", "x");
  ASSERT_TRUE(o.files.make_folder("one"));
  ASSERT_TRUE(o.files.make_folder("two"));
  auto names = o.files.folders();
  ASSERT_TRUE(names) << names.error().code();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(o.files.directory("one/deeper", true));
  EXPECT_TRUE(std::filesystem::is_directory(o.where.local / "one/deeper"));
  EXPECT_TRUE(o.files.directory("one", false));
  auto file = o.files.directory("plain", true);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code(), "conflict");
}

TEST_P(FtpBoth, WrongPasswordIsConnectAndMissingFolderIsTransfer) {
  auto s = testing::server(GetParam());
  auto bad = Files::open(s.address, "", s.user, "wrong");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "connect");
  auto missing = Files::open(s.address, "no-such-folder", s.user, s.password);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TransferError::Kind::Remote);
}

// Paths are sent inside control commands: a line end would smuggle in a command of the path's choosing.
TEST_P(FtpBoth, LineEndsInPathsNeverReachTheServer) {
  auto o = testing::open_fresh(GetParam(), "inject");
  testing::write_text(o.where.local / "keep", "x");
  auto r = o.files.delete_("nothing\r\nDELE keep", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::exists(o.where.local / "keep"));
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpBoth, ::testing::Values(Kind::Ftp, Kind::Ftps),
                         [](const auto& info) { return testing::name_of(info.param); });

TEST(FtpsOpen, TrustsOnlyPublicRootsAndTheTestCa) {
  auto s = testing::server(Kind::Ftps);
  const std::string ca = std::getenv("KW_CA_CERT");
  unsetenv("KW_CA_CERT");
  auto untrusted = Files::open(s.address, "", s.user, s.password);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, TransferError::Kind::Remote);
  setenv("KW_CA_CERT", "/dev/null", 1);
  auto no_cert = Files::open(s.address, "", s.user, s.password);
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().kind, TransferError::Kind::Remote);
  setenv("KW_CA_CERT", ca.c_str(), 1);
  // The certificate names 127.0.0.1 and localhost; the host name of the address is what is verified.
  s.address.host = "localhost";
  auto by_name = Files::open(s.address, "", s.user, s.password);
  EXPECT_TRUE(by_name) << by_name.error().code();
}

TEST(FtpOpen, PortAndHostAreRequired) {
  auto s = testing::server(Kind::Ftp);
  auto port = s.address;
  port.port = 0;
  EXPECT_EQ(Files::open(port, "", s.user, s.password).error().code(), "invalid");
  auto host = s.address;
  host.host = "";
  EXPECT_EQ(Files::open(host, "", s.user, s.password).error().code(), "invalid");
}

}  // namespace
}  // namespace kw_storage::direct::files

namespace kw_storage::direct::files {
namespace {

// The data connection goes to the control connection's peer, whatever address a passive reply names. No real
// server names another host, so a scripted one does: it refuses EPSV and answers PASV with 127.0.0.2.
namespace steering {

int listen_loopback(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void say(int fd, const std::string& line) { (void)!write(fd, line.data(), line.size()); }

// Serves one session; counts the data connections that reached its own (127.0.0.1) data listener.
void serve(int listener, int data_listener, std::uint16_t data_port, std::atomic<int>& data_connections) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 20000) != 1) return;
  int c = accept(listener, nullptr, nullptr);
  say(c, "220 scripted\r\n");
  std::string buffer;
  char chunk[512];
  for (;;) {
    pollfd q{c, POLLIN, 0};
    if (poll(&q, 1, 20000) != 1) break;
    auto n = read(c, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto end = buffer.find("\r\n"); end != std::string::npos; end = buffer.find("\r\n")) {
      const std::string cmd = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      const std::string verb = cmd.substr(0, cmd.find(' '));
      if (verb == "USER") say(c, "331 password\r\n");
      else if (verb == "PASS") say(c, "230 in\r\n");
      else if (verb == "PWD") say(c, "257 \"/\"\r\n");
      else if (verb == "CWD" || verb == "TYPE") say(c, "250 ok\r\n");
      else if (verb == "PASV") {
        say(c, fmt::format("227 Entering Passive Mode (127,0,0,2,{},{})\r\n", data_port >> 8, data_port & 255));
      } else if (verb == "MLSD") {
        pollfd d{data_listener, POLLIN, 0};
        if (poll(&d, 1, 20000) != 1) {
          say(c, "425 no data connection\r\n");
          continue;
        }
        int dc = accept(data_listener, nullptr, nullptr);
        ++data_connections;
        say(c, "150 here\r\n");
        say(dc, "type=file;size=1; seen.txt\r\n");
        close(dc);
        say(c, "226 done\r\n");
      } else if (verb == "QUIT") {
        say(c, "221 bye\r\n");
        close(c);
        return;
      } else {
        say(c, "500 not here\r\n");
      }
    }
  }
  close(c);
}

}  // namespace steering

TEST(FtpData, PassiveReplyCannotSteerTheDataConnection) {
  std::uint16_t port = 0, data_port = 0;
  int listener = steering::listen_loopback(port);
  int data_listener = steering::listen_loopback(data_port);
  std::atomic<int> data_connections{0};
  std::thread server(steering::serve, listener, data_listener, data_port, std::ref(data_connections));
  {
    auto f = Files::open(Address{"ftp", "127.0.0.1", port}, "", "u", "p");
    EXPECT_TRUE(f) << f.error().code();
    if (f) {
      auto seen = ftp_exists(*f->ftp(), "seen.txt");
      EXPECT_TRUE(seen && *seen) << (seen ? "not listed" : seen.error().code());
    }
  }
  server.join();
  EXPECT_EQ(data_connections.load(), 1) << "the data connection went to the control connection's address";
  close(listener);
  close(data_listener);
}

}  // namespace
}  // namespace kw_storage::direct::files
