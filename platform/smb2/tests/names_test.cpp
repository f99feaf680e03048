// User names, UNC paths, UTF-16, and the connection's own time limits and refusals (against small local fakes,
// since a real server cannot be made to stay silent or send garbage on cue).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/smb2/client.hpp"
#include "platform/smb2/src/text.hpp"

namespace smb2 = kw_platform::smb2;
namespace text = kw_platform::smb2::text;

TEST(Names, UserNameForms) {
  struct Case {
    const char* typed;
    bool ok;
    const char* domain;
    const char* user;
  } cases[] = {
      {"alice", true, "", "alice"},
      {"CORP\\alice", true, "CORP", "alice"},
      {"alice@corp.example", true, "", "alice@corp.example"},
      {"", false, "", ""},
      {"\\alice", false, "", ""},
      {"CORP\\", false, "", ""},
      {"a\\b\\c", false, "", ""},
      {"alice@", false, "", ""},
      {"al\nice", false, "", ""},
  };
  for (auto& c : cases) {
    auto u = smb2::parse_user(c.typed);
    EXPECT_EQ(u.has_value(), c.ok) << c.typed;
    // The rejected rows carry placeholder names, and a rejected result has nothing to dereference,
    // so the comparison needs both conditions.
    if (u && c.ok) {
      EXPECT_EQ(u->domain, c.domain);
      EXPECT_EQ(u->user, c.user);
    }
  }
  // The explicit length keeps the NUL inside the view. As a plain C string, like the table rows,
  // this would end after "a" and test an ordinary name.
  EXPECT_FALSE(smb2::parse_user(std::string_view("a\0b", 3)));
}

TEST(Names, UncPaths) {
  auto u = smb2::Unc::parse("//server/share/a/b/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->server, "server");
  EXPECT_EQ(u->share, "share");
  EXPECT_EQ(u->folder, "a\\b\\") << "kept as typed so the caller can check it";
  EXPECT_EQ(u->to_string(), "\\\\server\\share\\a\\b\\");
  EXPECT_EQ(u->share_root().to_string(), "\\\\server\\share");
  auto s = smb2::Unc::parse("\\\\server");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->share.empty());
  EXPECT_EQ(smb2::Unc::parse("//server/share")->folder, "");
  // An absent share is fine ("\\\\server" above), but an empty one followed by a folder, as in
  // "//server//folder", is refused.
  for (const char* bad : {"", "/", "//", "///share", "server/share", "//server//folder"})
    EXPECT_FALSE(smb2::Unc::parse(bad)) << bad;
  EXPECT_EQ(smb2::Unc::ipc("host")->to_string(), "\\\\host\\IPC$");
  EXPECT_FALSE(smb2::Unc::ipc(""));
  EXPECT_FALSE(smb2::Unc::ipc("a/b"));
  EXPECT_FALSE(smb2::Unc::ipc(std::string_view("a\0", 2)));
}

TEST(Names, Utf16) {
  // The last character needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits
  // give 0xD83D and lower ten 0xDE00. Stored low byte first, that is 3D D8 00 DE.
  auto u = text::to_utf16le("a\xC3\xA9\xF0\x9F\x98\x80");  // a, é, U+1F600
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (std::vector<std::uint8_t>{'a', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(text::from_utf16le(*u), "a\xC3\xA9\xF0\x9F\x98\x80");
  // In order: a sequence cut short, an overlong NUL, an encoded surrogate (U+D800), a code point
  // above U+10FFFF, and a byte that UTF-8 does not use.
  for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
    EXPECT_FALSE(text::to_utf16le(bad)) << "invalid UTF-8 must not be sent";
}

TEST(Names, ErrorsNameTheirStatus) {
  smb2::Error e{smb2::ErrorKind::Status, smb2::STATUS_OBJECT_NAME_NOT_FOUND, "CREATE"};
  EXPECT_TRUE(smb2::is_status(e, smb2::STATUS_OBJECT_NAME_NOT_FOUND));
  EXPECT_FALSE(smb2::is_status(e, smb2::STATUS_OBJECT_PATH_NOT_FOUND));
  EXPECT_EQ(e.message(), "STATUS_OBJECT_NAME_NOT_FOUND (0xc0000034) in CREATE");
  // The code here is 0 and so is the one asked for, so is_status has to look at the kind as well
  // and not just compare numbers.
  smb2::Error t{smb2::ErrorKind::Timeout, 0, "x"};
  EXPECT_FALSE(smb2::is_status(t, 0));
  EXPECT_EQ(smb2::unix_seconds(116444736000000000ull), 0);
}

namespace {

// A listener on 127.0.0.1 that accepts one connection and then does what `serve` says with it.
class Fake {
 public:
  // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads
  // it back. Listening starts before the thread does, so a client can connect as soon as the
  // constructor returns, even if accept has not been reached yet.
  explicit Fake(std::function<void(int)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        serve(c);
        ::close(c);
      }
    });
  }
  // Shutting the listener down wakes an accept that is still waiting. The descriptor is closed
  // after the join, so the thread cannot call accept on a number that has been reused. The join
  // also waits for `serve`, which therefore has to return.
  ~Fake() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
};

// Returns when the client closes its end or the socket fails. A fake using this can be destroyed
// only after the client has let go of its socket, even when connect failed.
void drain_until_closed(int c) {
  char buf[4096];
  while (::recv(c, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace

TEST(Connection, SilentServerTimesOut) {
  Fake fake([](int c) {
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);  // take the NEGOTIATE, never answer
    // Holding the socket open matters: closing it here would end the wait early, with a closed
    // connection in place of a timeout.
    drain_until_closed(c);
  });
  smb2::Options o;
  o.timeouts.reply = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto c = smb2::Connection::connect("127.0.0.1", fake.port(), o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, smb2::ErrorKind::Timeout) << c.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Connection, GarbageAndRefusalAreErrors) {
  {
    Fake fake([](int c) {
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      // A frame whose SMB2 header is truncated.
      const unsigned char junk[] = {0, 0, 0, 8, 0xFE, 'S', 'M', 'B', 64, 0, 0, 0};
      (void)::send(c, junk, sizeof junk, MSG_NOSIGNAL);
      // The prefix announces 8 bytes and 8 follow, so the frame is complete but far shorter than a
      // 64-byte SMB2 header. The socket stays open so that the error comes from the content and
      // not from a close.
      drain_until_closed(c);
    });
    auto c = smb2::Connection::connect("127.0.0.1", fake.port());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, smb2::ErrorKind::Malformed) << c.error().message();
  }
  {
    Fake fake([](int) {});  // closes at once
    auto c = smb2::Connection::connect("127.0.0.1", fake.port());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, smb2::ErrorKind::Closed) << c.error().message();
  }
  // Nothing listens on a port just freed.
  std::uint16_t port;
  {
    Fake probe([](int) {});
    port = probe.port();
    auto c = smb2::Connection::connect("127.0.0.1", port);  // lets the fake's accept return
    (void)c;
  }
  // The probe's destructor has closed the listener by now, so TCP itself is refused. That is a
  // Connect error, unlike the Closed above, where the connection was accepted first.
  auto c = smb2::Connection::connect("127.0.0.1", port);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, smb2::ErrorKind::Connect) << c.error().message();
  EXPECT_EQ(smb2::Connection::connect("", 445).error().kind, smb2::ErrorKind::Invalid);
}
