// Browsing a server's folders before a target is added, against the real servers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "backup/tests/targets_fixture.hpp"
#include "backup/records/records.hpp"
#include "tests/support/listener.hpp"

using kw_backup::Endpoint;
using kw_backup::Listing;
using namespace kw_targets_test;

namespace {

std::string code(const kw_backup::Result<Listing>& r) { return r ? "ok" : std::string(r.error().code()); }

// The bare server address of a place and the folder below it that the dialog would send.
struct Request {
  Endpoint server;
  std::string folder;
  std::string password;
};

Request browse_of(const Place& p) {
  Request b{p.endpoint, {}, p.password};
  const auto scheme = p.endpoint.unc.find("//");
  const auto path = p.endpoint.unc.find('/', scheme + 2);
  b.server.unc = p.endpoint.unc.substr(0, path);
  b.folder = p.endpoint.unc.substr(path + 1);
  return b;
}

void make_folders(const fs::path& at, const std::vector<std::string>& names) {
  for (const auto& n : names) own_folder(at, n);
}

// A listening socket of our own: shows whether a call tried to connect at all.
using Listener = kw_test_support::Listener;

class Browse : public ::testing::Test {
 protected:
  void SetUp() override { trust_all_peers(); }
};

}  // namespace

TEST_F(Browse, SmbListingsAreCutAt500NamesInByteOrder) {
  for (std::size_t n : {500u, 501u, 600u}) {
    SCOPED_TRACE(n);
    Place p = place("smb", "many");
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) {
      std::string name(i % 2 ? "f" : "F");
      names.push_back(name.append(std::to_string(1000 + i)));
    }
    make_folders(p.local, names);
    auto b = browse_of(p);
    auto got = b.server.browse(b.password, b.folder, std::nullopt);
    ASSERT_TRUE(got) << got.error().code();
    EXPECT_EQ(got->limited, n > 500);
    ASSERT_EQ(got->folders.size(), 500u);
    EXPECT_TRUE(std::is_sorted(got->folders.begin(), got->folders.end()));
    std::sort(names.begin(), names.end());
    // Up to 501 names the server sends them all, so these are the folder's first 500; beyond that they are the
    // first 500 of the 501 the server happened to send first.
    if (n <= 501) {
      EXPECT_EQ(got->folders, std::vector<std::string>(names.begin(), names.begin() + 500));
    }
    for (const auto& f : got->folders) EXPECT_TRUE(std::binary_search(names.begin(), names.end(), f)) << f;
  }
}

TEST_F(Browse, NamesAreSortedAsBytesAndUnusableOnesDropped) {
  // smbd shows names that Windows cannot hold under mangled short names, while SFTP hands every name on as it
  // is: there the endpoint layer alone drops them.
  for (const char* kind : {"smb", "sftp"}) {
    SCOPED_TRACE(kind);
    Place p = place(kind, "order");
    make_folders(p.local, {"b", "B", "a"});
    if (p.kind == "sftp") make_folders(p.local, {"dot.", "co:lon", "trail "});
    std::ofstream(p.local / "file") << "x";
    auto b = browse_of(p);
    auto got = b.server.browse(b.password, b.folder, std::nullopt);
    ASSERT_TRUE(got) << got.error().code();
    EXPECT_EQ(got->folders, (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_FALSE(got->limited);
  }
}

TEST_F(Browse, CreatesOneFolderAndListsIt) {
  Place p = place("smb", "create");
  auto b = browse_of(p);
  auto made = b.server.browse(b.password, b.folder, "New Folder");
  ASSERT_TRUE(made) << made.error().code();
  EXPECT_EQ(made->folders, std::vector<std::string>{"New Folder"});
  EXPECT_TRUE(fs::is_directory(p.local / "New Folder"));
  EXPECT_EQ(code(b.server.browse(b.password, b.folder, "New Folder")), "createFailed") << "it exists now";

  Place dav = place("webdav", "create");
  auto d = browse_of(dav);
  ASSERT_EQ(code(d.server.browse(d.password, d.folder, "sub")), "ok");
  EXPECT_TRUE(fs::is_directory(dav.local / "sub"));
  auto listed = d.server.browse(d.password, d.folder, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().code();
  EXPECT_EQ(listed->folders, std::vector<std::string>{"sub"});
}

TEST_F(Browse, SharesOfAServer) {
  Place p = place("smb");
  auto b = browse_of(p);
  auto got = b.server.browse(b.password, "", std::nullopt);
  ASSERT_TRUE(got) << got.error().code();
  for (const char* share : {"plain", "secure"})
    EXPECT_NE(std::find(got->folders.begin(), got->folders.end(), share), got->folders.end()) << share;
  EXPECT_EQ(code(b.server.browse(b.password, "", "x")), "invalid") << "no folder is made at server level";
}

TEST_F(Browse, FailuresByKind) {
  Place smb = place("smb");
  auto s = browse_of(smb);
  EXPECT_EQ(code(s.server.browse("wrong", s.folder, std::nullopt)), "connect");
  EXPECT_EQ(code(s.server.browse(s.password, s.folder + "/missing", std::nullopt)), "browseFailed");
  EXPECT_EQ(code(s.server.browse(s.password, s.folder + "/missing", "x")), "createFailed");

  Place dav = place("webdav");
  auto d = browse_of(dav);
  ASSERT_EQ(code(d.server.browse(d.password, d.folder, std::nullopt)), "ok");
  EXPECT_EQ(code(d.server.browse(d.password, d.folder + "/missing", std::nullopt)), "browseFailed");
  EXPECT_EQ(code(d.server.browse(d.password, d.folder + "/missing", "x")), "createFailed");
}

// Refusals that come before any connection: a listener of our own sees nobody arrive.
TEST_F(Browse, RefusedBeforeConnecting) {
  Listener listener;
  const Endpoint smb{"NAS", "//127.0.0.1", listener.port(), "me"};
  const Endpoint dav{"NAS", "webdav://127.0.0.1", listener.port(), "me"};
  for (const auto& e : {smb, dav}) {
    SCOPED_TRACE(e.unc);
    EXPECT_EQ(code(e.browse("pw", "share", "new/sub")), "invalid");
    EXPECT_EQ(code(e.browse("pw", "share", "co:lon")), "invalid");
    EXPECT_EQ(code(e.browse("", "share", std::nullopt)), "invalid") << "an empty password";
    EXPECT_EQ(code(e.browse("pw", "../x", std::nullopt)), "invalid");
    Endpoint no_port = e;
    no_port.port = 0;
    EXPECT_EQ(code(no_port.browse("pw", "share", std::nullopt)), "invalid");
    Endpoint blank_user = e;
    blank_user.username = "   ";
    EXPECT_EQ(code(blank_user.browse("pw", "share", std::nullopt)), "invalid");
    Endpoint with_path = e;
    with_path.unc += "/photos";
    EXPECT_EQ(code(with_path.browse("pw", "", std::nullopt)), "invalid") << "the path belongs in the folder";
  }
  EXPECT_FALSE(listener.contacted());
}
