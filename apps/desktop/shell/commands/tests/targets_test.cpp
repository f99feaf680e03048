// The target commands against the real SMB and SFTP servers and a keyring of these tests' own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "apps/desktop/shell/commands/targets.hpp"
#include "apps/desktop/shell/commands/tests/harness.hpp"
#include "backup/tests/targets_fixture.hpp"
#include "platform/secrets/credentials.hpp"

namespace cmd = kw_shell::commands;
using namespace kw_targets_test;

namespace {

using kw_commands_test::Json;
using kw_commands_test::text_of;

template <class T>
std::string code(const kw_backup::Result<T>& r) {
  return r ? "ok" : std::string(r.error().code());
}

Json endpoint_json(const kw_backup::Endpoint& e) {
  return {{"name", e.name}, {"unc", e.unc}, {"port", e.port}, {"username", e.username}};
}

class Targets : public kw_commands_test::Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    bus_ = peer_value("commands-keyring", "DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
  }
  std::int64_t rows() {
    auto ws = workspace();
    return ws.db().scalar("SELECT count(*) FROM targets").value_or(std::nullopt).value_or(-1);
  }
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
  // What the page's channel receives, followed by the answer: "id <new id>" or the code.
  std::vector<std::string> add(const kw_backup::Endpoint& e, const std::string& password,
                               const Json& folder = nullptr) {
    auto c = start("add_target", {{"endpoint", endpoint_json(e)}, {"password", password}, {"folder", folder},
                                  {"channel", channel()}});
    const std::string answer = c->wait();
    std::vector<std::string> got;
    for (const auto& m : c->messages()) got.push_back(text_of(m));
    got.push_back(answer.starts_with("rejected ") ? text_of(answer.substr(9)) : "id " + text_of(answer));
    return got;
  }
  std::string browse(const kw_backup::Endpoint& e, const std::string& password, const Json& folder,
                     const Json& create = nullptr) {
    return call("browse_target", {{"endpoint", endpoint_json(e)}, {"password", password}, {"folder", folder},
                                  {"create", create}});
  }

  std::string bus_;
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
    EXPECT_EQ(call("retest", {{"id", id}}), "null");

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
      EXPECT_EQ(browse(e, p.password, ""), "rejected \"invalid\"");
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
    Json folder;
  };
  for (const Case& c : {Case{server, folder}, Case{p.endpoint.unc, nullptr}}) {
    SCOPED_TRACE(c.unc);
    kw_backup::Endpoint e = p.endpoint;
    e.unc = c.unc;
    auto got = add(e, p.password, c.folder);
    ASSERT_TRUE(got.back().starts_with("id ")) << got.back();
    auto t = workspace().target(got.back().substr(3));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->endpoint.unc, p.endpoint.unc);
  }
  // A folder joined onto an address that already names one is refused before anything is contacted.
  EXPECT_EQ(add(p.endpoint, p.password, "x"), std::vector<std::string>{"invalid"});
}

// The dialog's listing: "" lists the server itself, a folder its sub-folders (after making `create` there), at
// most 500 names and `limited` past them; `folder` is required text, so null is refused before any work.
TEST_F(Targets, BrowseListsCreatesAndCutsAt500) {
  Place p = place("smb", "browse");
  kw_backup::Endpoint server = p.endpoint;
  server.unc = "//127.0.0.1";
  const std::string folder = p.endpoint.unc.substr(server.unc.size() + 1);
  const std::string share = peer_value("smb", "SMB_SHARE");

  auto shares = Json::parse(browse(server, p.password, ""));
  ASSERT_TRUE(shares.is_object()) << shares.dump();
  EXPECT_NE(std::find(shares["folders"].begin(), shares["folders"].end(), share), shares["folders"].end());
  auto refused = browse(server, p.password, nullptr);
  ASSERT_TRUE(refused.starts_with("rejected ")) << refused;
  EXPECT_NE(text_of(refused.substr(9)).find("folder"), std::string::npos) << "the shell's text names the key";

  EXPECT_EQ(browse(server, p.password, folder, "new"), R"({"folders":["new"],"limited":false})");
  EXPECT_TRUE(fs::is_directory(p.local / "new"));
  EXPECT_EQ(browse(server, p.password, folder, "a/b"), "rejected \"invalid\"");
  EXPECT_EQ(browse(server, p.password, folder, "new"), "rejected \"createFailed\"") << "exists already";
  EXPECT_EQ(browse(server, p.password + "x", folder), "rejected \"connect\"");
  EXPECT_EQ(browse(server, p.password, folder + "/missing"), "rejected \"browseFailed\"");

  std::vector<std::string> names{"new"};
  for (int i = 0; i < 499; ++i) names.push_back(fmt::format("f{:03}", i));
  for (const auto& n : names) own_folder(p.local, n);
  std::sort(names.begin(), names.end());
  auto exactly = Json::parse(browse(server, p.password, folder));
  EXPECT_EQ(exactly["folders"], Json(names));
  EXPECT_EQ(exactly["limited"], false);
  own_folder(p.local, "zzz");
  auto more = Json::parse(browse(server, p.password, folder));
  EXPECT_EQ(more["folders"], Json(names)) << "the first 500 in byte order";
  EXPECT_EQ(more["limited"], true);
}
