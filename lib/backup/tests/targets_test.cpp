// Target checks, registration and re-tests against the real servers and the real keyring.
#include <gtest/gtest.h>

#include <ctime>

#include "backup/tests/targets_fixture.hpp"
#include "backup/workspace.hpp"
#include "platform/secrets/credentials.hpp"

namespace cred = kw_platform::credentials;
using kw_backup::Workspace;
using namespace kw_targets_test;

namespace {

template <class T, class E>
std::string code(const std::expected<T, E>& r) {
  return r ? "ok" : std::string(r.error().code());
}

class Targets : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", peer_value("keyring", "DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
    trust_all_peers();
    base_ = kw_test_support::scratch("targets");
    auto ws = Workspace::open(base_ / "data");
    ASSERT_TRUE(ws);
    ws_.emplace(std::move(*ws));
  }
  Workspace& ws() { return *ws_; }
  std::int64_t count(const std::string& sql) { return ws().db().scalar(sql).value_or(std::nullopt).value_or(-1); }

  // Registration with the real keyring; `steps` collects the keys in the order they came.
  kw_backup::Result<std::string> add(const Place& p, std::vector<std::string>& steps,
                                     const kw_backup::StepCallback& also = {}) {
    return ws().add_target_with_progress(
        p.endpoint, p.password,
        [&](std::string_view key) {
          steps.emplace_back(key);
          if (also) also(key);
        },
        cred::save, cred::remove);
  }

  fs::path base_;
  std::optional<Workspace> ws_;
};

std::vector<std::string> with_save(std::vector<std::string> steps) {
  steps.push_back("saveCredentials");
  return steps;
}

}  // namespace

TEST_F(Targets, RegistersOnEveryPeerWithItsStepsPasswordAndProtection) {
  for (const char* kind : {"smb", "sftp", "ftp", "ftps", "webdav", "s3", "server"}) {
    SCOPED_TRACE(kind);
    Place p = place(kind);
    std::vector<std::string> steps;
    const auto before = std::time(nullptr);
    auto id = add(p, steps);
    ASSERT_TRUE(id) << id.error().code();
    EXPECT_EQ(steps, with_save(p.steps));
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(cred::load(*id).value_or(""), p.password);
    auto t = ws().target(*id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->endpoint, p.endpoint);
    EXPECT_GE(t->checked, before);
    EXPECT_FALSE(t->error);
    EXPECT_EQ(t->cleanup, p.removals) << "protected exactly when removals are not allowed";
    if (!p.local.empty()) {
      EXPECT_TRUE(test_files(p.local).empty()) << "the test file is gone";
    }
    // A re-test with the stored password passes again and changes nothing.
    EXPECT_EQ(code(ws().retest(*id, cred::load)), "ok");
    EXPECT_EQ(count("SELECT count(*) FROM protected_targets WHERE target = '" + *id + "'"), p.removals ? 0 : 1);
    EXPECT_EQ(count("SELECT count(*) FROM targets WHERE id = '" + *id + "' AND error IS NULL"), 1);
  }
}

TEST_F(Targets, AFolderThatIsAFileIsInvalidAndNothingIsStored) {
  Place p = place("smb");
  std::ofstream(p.local / "file") << "x";
  p.endpoint.unc += "/file";
  std::vector<std::string> steps;
  bool saved = false;
  auto id = ws().add_target_with_progress(
      p.endpoint, p.password, [&](std::string_view key) { steps.emplace_back(key); },
      [&](std::string_view, std::string_view) -> kw_backup::Result<void> {
        saved = true;
        return {};
      },
      {});
  EXPECT_EQ(code(id), "invalid");
  EXPECT_EQ(steps, (std::vector<std::string>{"checkConnection", "checkFolder"}));
  EXPECT_FALSE(saved);
  EXPECT_EQ(count("SELECT count(*) FROM targets"), 0);
}

// A folder that takes new files but never gives one up: the test file stays, and that outranks what else went
// wrong. Both SMB (our own client's delete-on-handle) and SFTP (the storage layer's discard).
TEST_F(Targets, AFileThatCannotBeDeletedIsCleanupWhateverElseFailed) {
  for (const char* kind : {"smb", "sftp"}) {
    SCOPED_TRACE(kind);
    Place p = place(kind);
    AppendOnly keep(p.local);
    ASSERT_TRUE(keep.ok()) << "the file system must support the append-only attribute";
    std::vector<std::string> steps;
    auto id = add(p, steps);
    EXPECT_EQ(code(id), "cleanup");
    EXPECT_EQ(steps, p.steps) << "the deletion was tried";
    EXPECT_EQ(test_files(p.local).size(), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM targets"), 0);
  }
  // On SMB the read-back also failed; the earlier failure travels inside the cleanup error.
  Place p = place("smb");
  AppendOnly keep(p.local);
  std::vector<std::string> steps;
  auto id = add(p, steps, [&](std::string_view key) {
    if (key == "checkRead") append_to_test_file(p.local);
  });
  ASSERT_EQ(code(id), "cleanup");
  const auto* probe = std::get_if<kw_storage::ProbeError>(&id.error().detail());
  ASSERT_TRUE(probe);
  ASSERT_TRUE(probe->earlier);
  EXPECT_EQ(probe->earlier->kind, kw_storage::ProbeError::Kind::Mismatch);
  EXPECT_TRUE(probe->path.starts_with("\\\\127.0.0.1\\")) << probe->path;
  EXPECT_NE(probe->path.find(".kw-test-"), std::string::npos) << probe->path;
}

// Someone appends to the test file between the write and the read-back: one byte more is a checksum failure,
// and the file is deleted all the same.
TEST_F(Targets, AReadBackThatDiffersIsChecksumAndTheFileIsDeleted) {
  for (const char* kind : {"smb", "sftp"}) {
    SCOPED_TRACE(kind);
    Place p = place(kind);
    std::vector<std::string> steps;
    auto id = add(p, steps, [&](std::string_view key) {
      if (key == "checkRead") append_to_test_file(p.local);
    });
    EXPECT_EQ(code(id), "checksum");
    EXPECT_EQ(steps, p.steps);
    EXPECT_TRUE(test_files(p.local).empty());
    EXPECT_EQ(count("SELECT count(*) FROM targets"), 0);
  }
}

TEST_F(Targets, AKeychainRefusalStoresNothing) {
  Place p = place("sftp");
  bool writer_free = false;
  std::vector<std::string> steps;
  auto id = ws().add_target_with_progress(
      p.endpoint, p.password, [&](std::string_view key) { steps.emplace_back(key); },
      [&](std::string_view, std::string_view) -> kw_backup::Result<void> {
        // The keychain is asked before the catalog's write transaction: another writer gets in meanwhile.
        auto other = kw_base::sqlite::Connection::open(ws().root() / "catalog.sqlite");
        writer_free = other && other->exec("BEGIN IMMEDIATE; COMMIT;").has_value();
        return kw_backup::fail(kw_backup::Error::Kind::Credential);
      },
      [](std::string_view) -> kw_backup::Result<void> {
        ADD_FAILURE() << "nothing was stored to take back";
        return {};
      });
  EXPECT_EQ(code(id), "credential");
  EXPECT_TRUE(writer_free);
  EXPECT_EQ(steps, with_save(p.steps));
  EXPECT_EQ(count("SELECT count(*) FROM targets"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM protected_targets"), 0);
}

TEST_F(Targets, ACatalogFailureAfterTheSaveTakesThePasswordBack) {
  Place p = place("sftp");
  ASSERT_TRUE(ws().db().exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON protected_targets "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  std::string account;
  auto id = ws().add_target_with_progress(
      p.endpoint, p.password, {},
      [&](std::string_view a, std::string_view pw) {
        account = a;
        return cred::save(a, pw);
      },
      cred::remove);
  EXPECT_EQ(code(id), "database");
  ASSERT_EQ(account.size(), 32u);
  EXPECT_EQ(code(cred::load(account)), "credential") << "no secret is left that names no target";
  EXPECT_EQ(count("SELECT count(*) FROM targets"), 0) << "the first insert was rolled back";
}

TEST_F(Targets, RetestRecordsItsOutcomeAndOnlyAPassChangesTheProtection) {
  // SFTP: protected. A failing re-test records its code and time and keeps the protection.
  Place sftp = place("sftp");
  std::vector<std::string> steps;
  auto guarded = add(sftp, steps);
  ASSERT_TRUE(guarded) << guarded.error().code();
  ASSERT_TRUE(ws().db().run("UPDATE targets SET checked = 1 WHERE id = ?1", *guarded));
  ASSERT_TRUE(cred::save(*guarded, "wrong password"));
  EXPECT_EQ(code(ws().retest(*guarded, cred::load)), "connect");
  auto t = ws().target(*guarded);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->error.value_or(""), "connect");
  EXPECT_GT(t->checked, 1);
  EXPECT_FALSE(t->cleanup);
  // Passing again with removals still not allowed: exactly one protection row, the error cleared.
  ASSERT_TRUE(cred::save(*guarded, sftp.password));
  EXPECT_EQ(code(ws().retest(*guarded, cred::load)), "ok");
  EXPECT_EQ(count("SELECT count(*) FROM protected_targets"), 1);
  EXPECT_FALSE(ws().target(*guarded)->error);

  // WebDAV permits removals: a protection left from before goes with a pass.
  Place dav = place("webdav");
  auto open = add(dav, steps);
  ASSERT_TRUE(open) << open.error().code();
  ASSERT_TRUE(ws().db().run("INSERT INTO protected_targets VALUES (?1)", *open));
  EXPECT_EQ(code(ws().retest(*open, cred::load)), "ok");
  EXPECT_TRUE(ws().target(*open)->cleanup);

  // No target, or no password: no test and no record.
  EXPECT_EQ(code(ws().retest(std::string(32, '9'), cred::load)), "invalid");
  ASSERT_TRUE(cred::remove(*open));
  ASSERT_TRUE(ws().db().run("UPDATE targets SET checked = 1 WHERE id = ?1", *open));
  EXPECT_EQ(code(ws().retest(*open, cred::load)), "credential");
  EXPECT_EQ(ws().target(*open)->checked, 1);
}
