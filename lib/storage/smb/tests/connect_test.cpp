// Target checks happen before anything is sent: a listening socket of our own shows that nothing connected.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "storage/smb/connect.hpp"
#include "tests/support/listener.hpp"

namespace {

namespace smb = kw_storage::smb;
namespace smb2 = kw_platform::smb2;
using Kind = kw_storage::ProbeError::Kind;

// A socket on 127.0.0.1 that listens but is never served: any connection attempt would show in its queue.
using Witness = kw_test_support::Listener;

// Nothing is checked or normalised here, so malformed parts reach the code under test as written.
// Leaving out folder gives an empty string.
smb2::Unc unc(std::string server, std::string share, std::string folder = {}) {
  return smb2::Unc{std::move(server), std::move(share), std::move(folder)};
}

TEST(SmbConnect, MalformedTargetsAreInvalidBeforeAnythingIsSent) {
  Witness w;
  // Each row breaks one rule and is otherwise well formed, so a refusal points to that rule. The
  // NUL row passes its length, 4, because a string built from the bare literal would stop at "na".
  const std::pair<smb2::Unc, const char*> cases[] = {
      {unc("", "share"), "empty server"},
      {unc("user@nas", "share"), "@ in the server"},
      {unc(std::string("na\0s", 4), "share"), "NUL in the server"},
      {unc("127.0.0.1", ""), "no share"},
      {unc("127.0.0.1", "IPC$"), "IPC$"},
      {unc("127.0.0.1", "ipc$"), "IPC$ in lower case"},
      {unc("127.0.0.1", "Ipc$"), "IPC$ in mixed case"},
      {unc("127.0.0.1", "share."), "share name ending in a dot"},
      {unc("127.0.0.1", "a:b"), "reserved character in the share"},
      {unc("127.0.0.1", "share", "\\a"), "leading separator"},
      {unc("127.0.0.1", "share", "a\\\\b"), "two separators in a row"},
      {unc("127.0.0.1", "share", "a\\..\\b"), "dot-dot piece"},
      {unc("127.0.0.1", "share", "a\\b "), "piece ending in a space"},
  };
  for (const auto& [target, what] : cases) {
    auto r = smb::connect(target, w.port(), "user", "password");
    // This must be an ASSERT: it ends the test if a target is accepted, because error() may not be
    // read from a result that holds a value.
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind, Kind::Invalid) << what;
  }
  EXPECT_TRUE(smb::valid_target(unc("nas", "share", "a\\b\\\\")));  // trailing separators carry no meaning
  // Only the whole name IPC$ is refused, in whatever case; a share whose name merely starts with
  // it is valid.
  EXPECT_TRUE(smb::valid_target(unc("nas", "IPC$x")));
  // One listener serves the whole table, so this single check at the end covers every row.
  EXPECT_FALSE(w.contacted());
}

// Unlike the folder in unc, the path here starts with the share and uses forward slashes:
// "share/a./b" fails for its piece "a.", which ends in a dot. An empty path means server level,
// where no folder can be created.
TEST(SmbConnect, BrowseRefusesWithoutContactingTheServer) {
  Witness w;
  struct Case {
    std::string server, path;
    std::optional<std::string> create;
    const char* what;
  } cases[] = {
      {"127.0.0.1", "", std::string("new"), "a folder to create at server level"},
      {"127.0.0.1", "IPC$", std::nullopt, "IPC$ as a folder's share"},
      {"127.0.0.1", "share/a./b", std::nullopt, "an invalid folder piece"},
      {"bad\\server", "", std::nullopt, "a server name the client refuses"},
  };
  for (const auto& c : cases) {
    auto r = smb::browse(c.server, c.path, c.create, w.port(), "user", "password");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, Kind::Invalid) << c.what;
  }
  EXPECT_FALSE(w.contacted());
}

}  // namespace
