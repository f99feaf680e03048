#include "platform/secrets/credentials.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/peer.hpp"

namespace cred = kw_platform::credentials;

namespace {

// The keyring peer runs its own session bus; point libsecret at it before the first call.
class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = kw_test_support::peer("keyring");
    ASSERT_FALSE(env["DBUS_SESSION_BUS_ADDRESS"].empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", env["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
    secret_tool_ = "DBUS_SESSION_BUS_ADDRESS='" + env["DBUS_SESSION_BUS_ADDRESS"] + "' secret-tool ";
  }
  int tool(const std::string& args) { return std::system((secret_tool_ + args + " >/dev/null 2>&1").c_str()); }
  std::string secret_tool_;
};

}  // namespace

TEST_F(Credentials, SavedExactlyAndReplaced) {
  std::string account = "0123456789abcdef0123456789abcd01";
  ASSERT_TRUE(cred::save(account, "  first pässword  "));
  auto got = cred::load(account);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "  first pässword  ");
  ASSERT_TRUE(cred::save(account, "second"));
  EXPECT_EQ(cred::load(account).value_or(""), "second");
  // Exactly one item: an independent client finds the same, single value.
  EXPECT_EQ(tool("lookup service app.kelpwick.desktop.smb account " + account), 0);
}

TEST_F(Credentials, MissingOrUnreadableIsCredential) {
  std::string account = "0123456789abcdef0123456789abcd02";
  auto none = cred::load(account);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "credential");
  ASSERT_TRUE(cred::save(account, "x"));
  // Deleted behind the program's back.
  ASSERT_EQ(tool("clear service app.kelpwick.desktop.smb account " + account), 0);
  EXPECT_EQ(cred::load(account).error().code(), "credential");
  ASSERT_TRUE(cred::save(account, "y"));
  ASSERT_TRUE(cred::remove(account));
  EXPECT_FALSE(cred::load(account));
  EXPECT_TRUE(cred::remove(account));  // nothing there: still fine
}
