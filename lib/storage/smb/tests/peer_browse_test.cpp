// Logging in and browsing against a real smbd; the share list is checked against smbclient's.
#include <gtest/gtest.h>

#include <sstream>

#include "storage/smb/tests/peer_support.hpp"

namespace {

using kw_storage::smb::test::SmbPeer;
namespace smb = kw_storage::smb;
namespace smb2 = kw_platform::smb2;
using Kind = kw_storage::ProbeError::Kind;
using Names = std::vector<std::string>;

using SmbBrowse = SmbPeer;

// An empty path asks browse for the shares of the host. The result is compared unsorted, so browse
// must keep the order in which smbclient prints them.
TEST_F(SmbBrowse, ShareListMatchesSmbclient) {
  auto [out, rc] = smbclient("-g -L 127.0.0.1");
  ASSERT_EQ(rc, 0) << out;
  Names expected;  // "Disk|name|comment" lines; smbclient also lists IPC$ (as IPC) and would list admin shares
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Disk|")) {
      // Takes the text between the first two bars: in "Disk|plain|note" the second bar is at 10,
      // and 10 - 5 gives the five characters of "plain".
      auto name = line.substr(5, line.find('|', 5) - 5);
      if (!name.ends_with("$")) expected.push_back(name);
    }
  }
  // Without this, a change in smbclient's output format would leave nothing to compare against.
  ASSERT_FALSE(expected.empty()) << out;
  auto names = smb::browse(value("SMB_HOST"), "", std::nullopt, port, user(), password());
  ASSERT_TRUE(names) << names.error().smb.what;
  EXPECT_EQ(*names, expected);
  EXPECT_NE(std::find(names->begin(), names->end(), share_name()), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), value("SMB_ENC_SHARE")), names->end());
}

// A refused login and a share that does not exist are both Connect errors; the status inside tells
// the login failure apart.
TEST_F(SmbBrowse, WrongPasswordIsConnect) {
  auto r = smb::connect(target(), port, user(), password() + "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Connect);
  EXPECT_EQ(r.error().smb.status, smb2::STATUS_LOGON_FAILURE);
  auto listing = smb::browse(value("SMB_HOST"), "", std::nullopt, port, user(), "wrong");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind, Kind::Connect);
  // The credentials are right here, so only the share name can make the connection fail.
  auto missing = smb::connect(smb2::Unc{value("SMB_HOST"), "noshare", {}}, port, user(), password());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Connect);
  EXPECT_EQ(missing.error().code(), "connect");
}

TEST_F(SmbBrowse, SubFoldersInServerOrderUpToTheLimit) {
  mkdir("few/one");
  mkdir("few/.two");
  put("few/file", "not a folder");
  auto path = share_name() + "/" + folder + "/few";
  auto names = smb::browse(value("SMB_HOST"), path, std::nullopt, port, user(), password());
  ASSERT_TRUE(names) << names.error().smb.what;
  // Sorted because the server's order is not known here; '.' comes before letters, so ".two" is
  // first. The plain file must not appear.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (Names{".two", "one"}));

  // More folders than browse returns: the listing is cut at kBrowseLimit and still succeeds. The
  // path below also ends in a slash, which must be accepted.
  for (int i = 0; i < 600; ++i) mkdir("many/d" + std::to_string(i));
  auto many = smb::browse(value("SMB_HOST"), share_name() + "/" + folder + "/many/", std::nullopt, port, user(),
                          password());
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), smb::kBrowseLimit);
  // Exactly 500 folders must come back complete, so the limit cannot be lower than that.
  for (int i = 0; i < 500; ++i) mkdir("five/d" + std::to_string(i));
  auto five = smb::browse(value("SMB_HOST"), share_name() + "/" + folder + "/five", std::nullopt, port, user(),
                          password());
  ASSERT_TRUE(five);
  EXPECT_EQ(five->size(), 500u);

  // A share name alone lists the share's root, which may hold other folders, so only the presence
  // of this test's folder is checked.
  auto root = smb::browse(value("SMB_HOST"), share_name(), std::nullopt, port, user(), password());
  ASSERT_TRUE(root);
  EXPECT_NE(std::find(root->begin(), root->end(), folder), root->end());
  // The referral link at the share root is a reparse point: not offered as a folder to descend into.
  auto dfs = smb::browse(value("SMB_HOST"), share_name() + "/dfs", std::nullopt, port, user(), password());
  ASSERT_TRUE(dfs);
  EXPECT_EQ(*dfs, Names{});

  auto file = smb::browse(value("SMB_HOST"), share_name() + "/" + folder + "/few/file", std::nullopt, port, user(),
                          password());
  ASSERT_FALSE(file);
  auto absent = smb::browse(value("SMB_HOST"), share_name() + "/" + folder + "/nothing", std::nullopt, port, user(),
                            password());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, Kind::Directory);
}

// Passing a name in the third argument makes browse create that folder under the path, and the
// answer is the new name alone rather than a listing.
TEST_F(SmbBrowse, CreateOneFolder) {
  auto path = share_name() + "/" + folder;
  auto made = smb::browse(value("SMB_HOST"), path, std::string("Neu \xc3\xa4"), port, user(), password());
  ASSERT_TRUE(made) << made.error().smb.what;
  EXPECT_EQ(*made, Names{"Neu \xc3\xa4"});
  EXPECT_TRUE(std::filesystem::is_directory(local("Neu \xc3\xa4")));
  // Creating is exclusive: an existing folder is reported as a Write error with the server's
  // collision status, not taken as success.
  auto again = smb::browse(value("SMB_HOST"), path, std::string("Neu \xc3\xa4"), port, user(), password());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::Write);
  EXPECT_EQ(again.error().smb.status, smb2::STATUS_OBJECT_NAME_COLLISION);
  // Each is refused as Invalid, a different kind from the server's collision above. The empty
  // string is still a name that was given, unlike std::nullopt, so it must not fall back to a
  // listing.
  for (const char* bad : {"a/b", "bad:name", "dot.", ""}) {
    auto r = smb::browse(value("SMB_HOST"), path, std::string(bad), port, user(), password());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, Kind::Invalid) << bad;
  }
}

}  // namespace
