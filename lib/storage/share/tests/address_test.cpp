// Target addresses: guided joining, checking and splitting stored addresses, and what opening refuses before any
// connection is made.
#include <gtest/gtest.h>

#include "storage/server/server.hpp"
#include "storage/share/share.hpp"

namespace {

using kw_storage::Share;
using kw_storage::Source;

std::string code_of(const kw_storage::Result<Share::Parsed>& r) { return r ? "ok" : std::string(r.error().code()); }

TEST(Address, JoinsAFolderOntoABareServer) {
  EXPECT_EQ(Share::address("//nas", "Backups/Mac").value(), "//nas/Backups/Mac");
  EXPECT_EQ(Share::address("sftp://nas", "My Files/ä").value(), "sftp://nas/My%20Files/%C3%A4");
  EXPECT_EQ(Share::address("webdav://nas", "").value(), "webdav://nas");
  // "#", "%" and "@" would change what the URL means; other printable characters stay readable.
  EXPECT_EQ(Share::address("webdav://nas", "a#b/c%d/e@f/g&h").value(), "webdav://nas/a%23b/c%25d/e%40f/g&h");
  // SMB paths are kept as typed.
  EXPECT_EQ(Share::address("//nas", "My Files/ä").value(), "//nas/My Files/ä");
}

TEST(Address, RefusesAnythingButABareServer) {
  for (const char* unc : {"sftp://nas:22", "sftp://user@nas", "nas", "//", "sftp://..", "sftp://.", "sftp://",
                          "sftp://nas/x", "sftp://n as", "sftp://nas\t", "sftp://na\xC2\x85s", "sftp://nas\xE2\x80\x83",
                          "sftp://na%20s", "sftp://nas?x", "sftp://nas#x", "//na\\s", "sftp://\xFF"}) {
    for (const char* folder : {"", "x"}) {
      auto r = Share::address(unc, folder);
      ASSERT_FALSE(r) << unc << " + " << folder;
      EXPECT_EQ(r.error().code(), "invalid");
    }
  }
  for (const char* folder : {"a.", "a ", "a/./b", "a/../b", "/a", "a/", "a//b", "a:b", "a\\b"}) {
    EXPECT_FALSE(Share::address("sftp://nas", folder)) << folder;
    EXPECT_FALSE(Share::address("//nas", folder)) << folder;
  }
}

struct ParseCase {
  const char* address;
  std::uint16_t port;
  const char* url;  // nullptr: refused with "invalid"
};

TEST(Parse, ChecksAndSplitsStoredAddresses) {
  const ParseCase cases[] = {
      {"sftp://nas/Backups", 22, "https://nas:22/Backups"},
      {"sftp://nas//x", 22, "https://nas:22//x"},  // an empty segment is no dot segment
      {"sftp://NAS.example/x", 22, "https://nas.example:22/x"},
      {"sftp://nas:22/x", 22, "https://nas:22/x"},
      {"sftp://nas:0022/x", 22, "https://nas:22/x"},
      {"sftp://nas:/x", 22, "https://nas:22/x"},  // an empty port names none
      {"https://host:8443/", 8443, "https://host:8443/"},
      {"https://host:443/", 8443, "https://host:8443/"},  // 443 is https's own port: it never disagrees
      {"https://host", 443, "https://host/"},
      {"webdav://host:443/dav", 443, "https://host/dav"},
      {"s3://host", 9000, "https://host:9000/"},
      {"sftp://nas/My%20Files/%C3%A4", 22, "https://nas:22/My%20Files/%C3%A4"},
      {"sftp://nas/My Files/ä", 22, "https://nas:22/My%20Files/%C3%A4"},  // stored readable: encoded for the URL
      {"sftp://[::1]:2222/x", 2222, "https://[::1]:2222/x"},
      {"sftp://[0:0:0:0:0:0:0:1]/x", 22, "https://[::1]:22/x"},
      {"sftp://[2001:db8:0:0:1:0:0:1]/x", 22, "https://[2001:db8::1:0:0:1]:22/x"},
      {"sftp://127.0.0.1/x", 22, "https://127.0.0.1:22/x"},
      {"sftp://0x7f.1/x", 22, "https://127.0.0.1:22/x"},  // numeric hosts are read as a browser reads them
      {"sftp://b\xC3\xBC" "cher.example/x", 22, "https://xn--bcher-kva.example:22/x"},
      // Refused:
      {"sftp://nas/a/../b", 22, nullptr},
      {"sftp://nas/a/./b", 22, nullptr},
      {"sftp://nas/a/%2e%2E/b", 22, nullptr},  // a dot segment once decoded
      {"sftp://nas/a%2F..%2Fb", 22, nullptr},
      {"sftp://nas/a#b", 22, nullptr},
      {"sftp://nas/a?b", 22, nullptr},
      {"sftp://u@nas/a", 22, nullptr},
      {"sftp://nas\\a", 22, nullptr},
      {"sftp:///x", 22, nullptr},
      {"sftp://nas:2222/x", 22, nullptr},
      {"sftp://nas:65536/x", 65535, nullptr},
      {"sftp://nas:22x/x", 22, nullptr},
      {"sftp://nas/x", 0, nullptr},
      {"sftp://nas/%00", 22, nullptr},
      {"sftp://nas/a%0Ab", 22, nullptr},
      {"sftp://nas/%C2%85", 22, nullptr},  // U+0085, a control character
      {"sftp://nas/%FF", 22, nullptr},     // not UTF-8 once decoded
      {"sftp://na<s/x", 22, nullptr},
      {"sftp://na%20s/x", 22, nullptr},
      {"sftp://[::1/x", 22, nullptr},
      {"sftp://[::g]/x", 22, nullptr},
      {"sftp://256.0.0.1/x", 22, nullptr},
      {"sftp://nas/x ", 22, nullptr},
      {"nas/x", 22, nullptr},
  };
  for (const auto& c : cases) {
    auto r = Share::parse(c.address, c.port, "user", "secret");
    if (c.url == nullptr) {
      EXPECT_EQ(code_of(r), "invalid") << c.address;
      continue;
    }
    ASSERT_TRUE(r) << c.address << ": " << code_of(r);
    EXPECT_EQ(r->url, c.url) << c.address;
    EXPECT_EQ(r->port, c.port);
  }
  // The scheme is returned exactly as written; matching it is the opener's business.
  EXPECT_EQ(Share::parse("SFTP://nas/x", 22, "u", "p")->scheme, "SFTP");
}

TEST(Parse, ChecksTheCredentials) {
  EXPECT_TRUE(Share::parse("sftp://nas/x", 22, " u ", "p"));
  for (auto [user, password] : std::initializer_list<std::pair<const char*, const char*>>{
           {"", "p"}, {"  \t", "p"}, {"u", ""}, {"u\n", "p"}, {"u", "p\x01"}, {"u\x7f", "p"}, {"u", "\xC2\x9F"}}) {
    EXPECT_EQ(code_of(Share::parse("sftp://nas/x", 22, user, password)), "invalid") << user << "/" << password;
  }
}

TEST(Remote, RefusesWithoutConnecting) {
  // Port 9 on 127.0.0.1 (discard) never answers here: any attempt to connect would fail with something else.
  const std::string token(32, 't');
  struct Case {
    const char* address;
    std::uint16_t port;
    std::string password;
  };
  const Case cases[] = {
      {"SFTP://127.0.0.1/x", 9, "p"},                // schemes are lower case only
      {"smb://127.0.0.1/x", 9, "p"},                 // SMB is opened by the endpoint layer
      {"gopher://127.0.0.1/x", 9, "p"},
      {"sftp://127.0.0.1/a//b", 9, "p"},             // an empty component inside the folder
      {"sftp://127.0.0.1/a./b", 9, "p"},
      {"https://127.0.0.1:9/api", 9, token},         // a device server lives at the root
      {"https://127.0.0.1:9/", 9, std::string(31, 't')},  // a token of 31 bytes
      {"https://127.0.0.1:2222/", 9, token},
  };
  for (const auto& c : cases) {
    auto r = Share::remote(c.address, c.port, "user", c.password);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().code(), "invalid") << c.address;
  }
}

TEST(Remote, OpensADeviceServerAtV1) {
  auto share = Share::remote("https://127.0.0.1:8443/", 8443, "device", std::string(32, 't'));
  ASSERT_TRUE(share) << share.error().code();
  ASSERT_NE(share->server(), nullptr);
  EXPECT_EQ(share->server()->url(), "https://127.0.0.1:8443/v1");
  EXPECT_EQ(share->server()->device(), "device");
  auto moved = Share::remote("https://127.0.0.1:443/", 8443, "device", std::string(32, 't'));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->server()->url(), "https://127.0.0.1:8443/v1");
  // An SMB share is tested elsewhere; a closed share refuses everything without failing its caller hard.
  share->close();
  EXPECT_FALSE(share->digest("a"));
}

TEST(Source, LimitsAFileAndReportsTheRecordedSize) {
  auto f = kw_storage::LocalFile::temporary();
  ASSERT_TRUE(f);
  const std::string text = "0123456789";
  ASSERT_TRUE(f->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  ASSERT_TRUE(f->rewind());
  auto s = Source::file(*f, 4 + 1);
  EXPECT_EQ(s.expected_size(), 4u);
  std::array<std::uint8_t, 3> buf{};
  EXPECT_EQ(s.read(buf).value(), 3u);
  EXPECT_EQ(s.read(buf).value(), 2u);
  EXPECT_EQ(s.read(buf).value(), 0u);
  auto b = Source::bytes({buf.data(), 2});
  EXPECT_EQ(b.expected_size(), 2u);
}

}  // namespace
