#include "platform/secrets/credentials.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/peer.hpp"

namespace cred = kw_platform::credentials;

namespace {

const std::string kAttrs = " service app.kelpwick.desktop.smb account ";

// The keyring peer runs its own session bus; point libsecret at it before the first call. secret-tool is the
// independent client that sees (and tampers with) the same items.
class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = kw_test_support::peer("keyring");
    ASSERT_FALSE(env["DBUS_SESSION_BUS_ADDRESS"].empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", env["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
    tool_ = "DBUS_SESSION_BUS_ADDRESS='" + env["DBUS_SESSION_BUS_ADDRESS"] + "' secret-tool ";
  }
  int tool(const std::string& args) { return std::system((tool_ + args + " >/dev/null 2>&1").c_str()); }
  // Stores bytes (given as printf escapes) the way another program would: its own item, without our schema name.
  int store_elsewhere(const std::string& account, const std::string& printf_bytes) {
    return std::system(("printf '" + printf_bytes + "' | " + tool_ + "store --label=other" + kAttrs + account).c_str());
  }
  std::string run(const std::string& args) {
    std::string out;
    if (FILE* p = ::popen((tool_ + args + " 2>/dev/null").c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  // secret-tool search prints a "[/path]" line for each item it finds.
  int items(const std::string& account) {
    std::string out = "\n" + run("search --all" + kAttrs + account);
    int n = 0;
    for (std::size_t at = 0; (at = out.find("\n[/", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  std::string tool_;
};

}  // namespace

TEST_F(Credentials, StoredAndReadBackByteForByte) {
  const std::string cases[] = {
      "  first pässword  ", "", " \t tab and newline\n", "日本語のパスワード🔑", std::string("nul\0inside", 10),
      std::string(5000, 'x'),
  };
  int i = 0;
  for (const auto& password : cases) {
    std::string account = "00000000000000000000000000000a" + std::to_string(10 + i++);
    ASSERT_TRUE(cred::save(account, password)) << i;
    auto got = cred::load(account);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, password) << i;
  }
  // Another client reads the same UTF-8 bytes, untrimmed (secret-tool adds nothing to a value it prints).
  EXPECT_EQ(run("lookup" + kAttrs + "00000000000000000000000000000a10"), "  first pässword  ");
}

TEST_F(Credentials, SecondSaveReplacesTheOneItem) {
  std::string ours = "0123456789abcdef0123456789abcd01";
  ASSERT_TRUE(cred::save(ours, "first"));
  ASSERT_TRUE(cred::save(ours, "second"));
  EXPECT_EQ(cred::load(ours).value_or(""), "second");
  EXPECT_EQ(items(ours), 1);

  // An item written by another program under the same service and account is that target's item: replaced in
  // place, never joined by a second one that a later lookup might not pick.
  std::string theirs = "0123456789abcdef0123456789abcd03";
  ASSERT_EQ(store_elsewhere(theirs, "old"), 0);
  ASSERT_TRUE(cred::save(theirs, "new"));
  EXPECT_EQ(items(theirs), 1);
  EXPECT_EQ(cred::load(theirs).value_or(""), "new");
  EXPECT_EQ(run("lookup" + kAttrs + theirs), "new");
}

TEST_F(Credentials, EveryLoadAsksTheKeyring) {
  std::string account = "0123456789abcdef0123456789abcd04";
  ASSERT_EQ(store_elsewhere(account, "one"), 0);
  EXPECT_EQ(cred::load(account).value_or(""), "one");
  ASSERT_EQ(store_elsewhere(account, "two"), 0);
  EXPECT_EQ(cred::load(account).value_or(""), "two");
  ASSERT_EQ(tool("clear" + kAttrs + account), 0);
  EXPECT_EQ(cred::load(account).error().code(), "credential");
}

TEST_F(Credentials, MissingOrNotUtf8IsCredential) {
  std::string account = "0123456789abcdef0123456789abcd02";
  auto none = cred::load(account);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "credential");

  for (const char* bytes : {"\\377\\376", "ok\\300\\200", "\\355\\240\\200"}) {  // stray, overlong, surrogate
    ASSERT_EQ(store_elsewhere(account, bytes), 0);
    auto got = cred::load(account);
    ASSERT_FALSE(got) << bytes;
    EXPECT_EQ(got.error().code(), "credential");
  }

  ASSERT_TRUE(cred::save(account, "y"));
  ASSERT_TRUE(cred::remove(account));
  EXPECT_FALSE(cred::load(account));
  EXPECT_TRUE(cred::remove(account));  // nothing there: still fine
}

// Without a Secret Service nothing is kept anywhere else: every call fails with "credential". libsecret keeps its
// connection for the process, so this runs in a fresh child that never reached the peer's bus.
TEST_F(Credentials, NoKeyringIsCredential) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto attempt = [] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelpwick-bus", 1);
    bool all = !cred::save("0123456789abcdef0123456789abcd05", "pw") &&
               cred::save("0123456789abcdef0123456789abcd05", "pw").error().code() == "credential" &&
               !cred::load("0123456789abcdef0123456789abcd05") && !cred::remove("0123456789abcdef0123456789abcd05");
    std::exit(all ? 0 : 1);
  };
  EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(0), "");
}
