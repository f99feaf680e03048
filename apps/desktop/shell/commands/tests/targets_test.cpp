// The target commands against the real SMB and SFTP servers and a keyring of these tests' own.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "apps/desktop/shell/commands/targets.hpp"
#include "backup/tests/targets_fixture.hpp"
#include "platform/secrets/credentials.hpp"

namespace cmd = kw_shell::commands;
using kw_backup::Workspace;
using namespace kw_targets_test;

namespace {

template <class T>
std::string code(const kw_backup::Result<T>& r) {
  return r ? "ok" : std::string(r.error().code());
}

class Targets : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = peer_value("commands-keyring", "DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
    auto ws = Workspace::open(kw_test_support::scratch("commands-targets") / "data");
    ASSERT_TRUE(ws);
    ws_.emplace(std::move(*ws));
  }
  Workspace& ws() { return *ws_; }
  std::int64_t rows() { return ws().db().scalar("SELECT count(*) FROM targets").value_or(std::nullopt).value_or(-1); }
  // Every item of the program's service in the keyring, as an independent client sees them.
  int items() {
    const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + bus_ +
                                "' secret-tool search --all service app.kelpwick.desktop.smb 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
    int n = 0;
    char line[512];
    while (out && std::fgets(line, sizeof line, out.get())) n += std::string_view(line).starts_with("attribute.account");
    return n;
  }
  // What the page's channel receives, followed by the answer: the new id or the code.
  std::vector<std::string> add(const kw_backup::Endpoint& e, const std::string& password,
                               const std::optional<std::string>& folder = std::nullopt) {
    std::vector<std::string> got;
    auto id = cmd::add_target(ws(), e, password, folder, [&](const kw_base::json::Value& m) {
      got.push_back(m.is_string() ? m.get<std::string>() : "not a string: " + m.dump());
    });
    got.push_back(id ? "id " + *id : std::string(id.error().code()));
    return got;
  }

  std::string bus_;
  std::optional<Workspace> ws_;
};

std::vector<std::string> steps_then(std::vector<std::string> steps, std::string last) {
  steps.push_back(std::move(last));
  return steps;
}

}  // namespace

// The channel carries the check's steps in order, then "saveCredentials"; the answer is the id of a target whose
// row and keychain item both exist. A failing step leaves the steps up to it, its code, and nothing stored.
TEST_F(Targets, AddSendsTheStepsAndStoresRowAndItemTogetherOrNeither) {
  for (const char* kind : {"smb", "sftp"}) {
    SCOPED_TRACE(kind);
    Place p = place(kind);
    const auto rows_before = rows();
    const int items_before = items();
    auto got = add(p.endpoint, p.password);
    ASSERT_EQ(got.size(), p.steps.size() + 2);
    const std::string id = got.back().substr(3);
    EXPECT_EQ(got, steps_then(steps_then(p.steps, "saveCredentials"), "id " + id));
    EXPECT_EQ(kw_platform::credentials::load(id).value_or("?"), p.password);
    EXPECT_EQ(rows(), rows_before + 1);
    EXPECT_EQ(items(), items_before + 1);
    EXPECT_EQ(code(cmd::retest(ws(), id)), "ok");

    struct Failing {
      const char* what;
      std::string password;
      bool read_only;
      std::size_t steps;  // how many of the passing check's steps come before the failure, that one included
      const char* code;
    };
    // SMB checks the folder before it writes, and names a refused write itself.
    const bool smb = std::string(kind) == "smb";
    for (const Failing& f : {Failing{"wrong password", p.password + "x", false, 1, "connect"},
                             Failing{"read-only folder", p.password, true, smb ? 3u : 2u, smb ? "write" : "transfer"}}) {
      SCOPED_TRACE(f.what);
      Place q = place(kind);
      if (f.read_only) fs::permissions(q.local, fs::perms(0555));
      const int before = items();
      auto failed = add(q.endpoint, f.password);
      fs::permissions(q.local, fs::perms(0755));
      std::vector<std::string> prefix(q.steps.begin(), q.steps.begin() + f.steps);
      EXPECT_EQ(failed, steps_then(prefix, f.code));
      EXPECT_EQ(rows(), rows_before + 1);
      EXPECT_EQ(items(), before);
    }
  }
}

// A login or access key holding "|" would be cut there: refused before any connection or write.
TEST_F(Targets, ABarInsideAnSftpOrS3UserIsInvalidBeforeAnythingHappens) {
  Place p = place("sftp");
  const std::string fingerprint = p.endpoint.username.substr(p.endpoint.username.find('|'));
  struct Case {
    std::string unc;
    std::string user;
    const char* code;
  };
  const Case cases[] = {
      {p.endpoint.unc, "us|er" + fingerprint, "invalid"},
      {"s3://127.0.0.1/bucket", "AKIA|X|eu-west-1", "invalid"},
      {"smb://127.0.0.1/share", "DOMAIN|user", "ok"},  // only the two forms with a second field are split
      {p.endpoint.unc, p.endpoint.username, "ok"},
  };
  const int before = items();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    kw_backup::Endpoint e = p.endpoint;
    e.unc = c.unc;
    e.username = c.user;
    EXPECT_EQ(code(cmd::check_user_field(e)), c.code);
    if (std::string_view(c.code) == "invalid") {
      EXPECT_EQ(add(e, p.password), std::vector<std::string>{"invalid"}) << "no step was reported";
      EXPECT_EQ(code(cmd::browse_target(e, p.password, "", std::nullopt)), "invalid");
    }
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(items(), before);
}

// With a folder the stored address is the server address joined with it; without one the typed address is kept.
TEST_F(Targets, TheFolderDecidesTheStoredAddress) {
  Place p = place("smb");
  const std::string server = "//127.0.0.1";
  const std::string folder = p.endpoint.unc.substr(server.size() + 1);
  struct Case {
    std::string unc;
    std::optional<std::string> folder;
  };
  for (const Case& c : {Case{server, folder}, Case{p.endpoint.unc, std::nullopt}}) {
    SCOPED_TRACE(c.unc);
    kw_backup::Endpoint e = p.endpoint;
    e.unc = c.unc;
    auto got = add(e, p.password, c.folder);
    ASSERT_TRUE(got.back().starts_with("id ")) << got.back();
    auto t = ws().target(got.back().substr(3));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->endpoint.unc, p.endpoint.unc);
  }
  // A folder joined onto an address that already names one is refused before anything is contacted.
  EXPECT_EQ(add(p.endpoint, p.password, "x"), std::vector<std::string>{"invalid"});
}
