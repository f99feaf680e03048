// The plan: which versions each policy removes, at the exact boundaries, what protects a version, and the token
// that names one plan and no other.
#include <gtest/gtest.h>

#include "backup/cleanup/cleanup.hpp"
#include "backup/pipeline/tests/fixture.hpp"
#include "engine/retention/retention.hpp"

namespace {

namespace rt = kw_engine::retention;
namespace sql = kw_base::sqlite;
using kw_backup::cleanup::Preview;
using kw_test_index::Index;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86'400;

rt::Retention policy(rt::OnDelete d, rt::OnChange c) { return rt::Retention{d, c}; }
const auto kKeepAll = policy(rt::OnDelete::keep(), rt::OnChange::All);

class Plan : public ::testing::Test {
 protected:
  explicit Plan(int version = 3) : index(version) {}

  // A file with versions 1..n, n the current copy; present (seen 1), missing (0) or in a skipped subtree (2).
  void file(const std::string& path, int n, int seen = 1, std::optional<std::int64_t> missing_since = {}) {
    kw_test_index::entry(index.db, path, path + "#" + std::to_string(n), 0644, seen);
    for (int i = 1; i <= n; ++i) kw_test_index::version(index.db, path, i, path + "#" + std::to_string(i));
    if (missing_since) {
      ASSERT_TRUE(index.db.run("UPDATE entries SET missing_since = ?2 WHERE path = ?1", path, *missing_since));
    }
  }
  void stored_at(const std::string& path, int number, std::int64_t when) {
    ASSERT_TRUE(index.db.run("UPDATE versions SET timestamp = ?3 WHERE path = ?1 AND number = ?2", path, number, when));
  }

  kw_backup::Result<Preview> plan(const rt::Retention& r, sql::Connection& db, std::int64_t now = kNow) {
    return kw_backup::cleanup::plan(db, task, r, now);
  }
  Preview plan(const rt::Retention& r, std::int64_t now = kNow) {
    auto p = plan(r, index.db, now);
    EXPECT_TRUE(p) << (p ? "" : std::string(p.error().code()));
    return p.value_or(Preview{});
  }
  // The planned rows as "path#number", in key order.
  std::string planned() { return kw_test_index::text(index.db, "SELECT group_concat(path || '#' || number, ',') FROM (SELECT * FROM cleanup_plan ORDER BY path, number)"); }

  kw_backup::Task task = kw_test_index::task();
  Index index;
};

TEST_F(Plan, KeepingEverythingPlansNothingAndHashesTheHeaderAlone) {
  file("a.txt", 3);
  file("gone.txt", 2, 0, kNow - 100 * kDay);
  const Preview p = plan(kKeepAll);
  EXPECT_EQ(p.versions, 0u);
  EXPECT_EQ(p.files, 0u);
  EXPECT_EQ(planned(), "");
  const std::string header = "[\"" + task.id + "\"," + rt::text(task.retention) + "," + rt::text(kKeepAll) + "]";
  EXPECT_EQ(p.token, kw_base::blake3::to_hex(kw_base::blake3::hash(header)));
}

struct Case {
  const char* name;
  rt::Retention retention;
  const char* planned;
};

// One source for every policy: a present file with 12 versions, history at the thirty-day boundary, a file
// missing just under and just at thirty days, one deleted at once, a skipped one and a folder.
class Policies : public Plan, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    file("twelve.txt", 12);
    file("aged.txt", 3);
    stored_at("aged.txt", 1, kNow - 2'592'001);
    stored_at("aged.txt", 2, kNow - 2'592'000);
    file("fresh-gone.txt", 2, 0, kNow - 2'591'999);
    file("old-gone.txt", 2, 0, kNow - 2'592'000);
    file("unconfirmed-gone.txt", 2, 0);
    file("skipped/in.txt", 2, 2);
    kw_test_index::entry(index.db, "folder", std::nullopt, 0755, 0);
    kw_test_index::version(index.db, "folder", 1, std::nullopt);
  }
};

TEST_P(Policies, PlansExactlyTheVersionsThePolicyRemoves) {
  plan(GetParam().retention);
  EXPECT_EQ(planned(), GetParam().planned);
}

// Every history version of twelve.txt, oldest first.
#define TWELVE_HISTORY "twelve.txt#1,twelve.txt#2,twelve.txt#3,twelve.txt#4,twelve.txt#5,twelve.txt#6,twelve.txt#7,twelve.txt#8,twelve.txt#9,twelve.txt#10,twelve.txt#11"
using rt::DeleteScope;
using rt::OnChange;
using rt::OnDelete;
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Policies,
    ::testing::Values(
        // The ten newest count the current copy: of 12 the two oldest go; twelve of aged.txt's are far too few.
        Case{"lastTen", policy(OnDelete::keep(), OnChange::LastTen), "twelve.txt#1,twelve.txt#2"},
        // Exactly 30 days old stays, one second more goes; the current copy always stays.
        Case{"lastThirtyDays", policy(OnDelete::keep(), OnChange::LastThirtyDays),
             "aged.txt#1,fresh-gone.txt#1,old-gone.txt#1," TWELVE_HISTORY ",unconfirmed-gone.txt#1"},
        Case{"latestOnly", policy(OnDelete::keep(), OnChange::LatestOnly),
             "aged.txt#1,aged.txt#2,fresh-gone.txt#1,old-gone.txt#1," TWELVE_HISTORY ",unconfirmed-gone.txt#1"},
        // Missing 2,591,999 s keeps the current copy; 2,592,000 s removes it; unconfirmed never expires.
        Case{"afterThirtyDaysCurrent", policy(OnDelete::after_thirty_days(DeleteScope::CurrentOnly), OnChange::All),
             "old-gone.txt#2"},
        Case{"afterThirtyDaysWhole",
             policy(OnDelete::after_thirty_days(DeleteScope::CurrentAndHistory), OnChange::All),
             "old-gone.txt#1,old-gone.txt#2"},
        // Not yet expired: the history of a deleted file follows the change rule.
        Case{"afterThirtyDaysWholeLatestOnly",
             policy(OnDelete::after_thirty_days(DeleteScope::CurrentAndHistory), OnChange::LatestOnly),
             "aged.txt#1,aged.txt#2,fresh-gone.txt#1,old-gone.txt#1,old-gone.txt#2," TWELVE_HISTORY
             ",unconfirmed-gone.txt#1"},
        Case{"nextBackupCurrent", policy(OnDelete::next_backup(DeleteScope::CurrentOnly), OnChange::All),
             "fresh-gone.txt#2,old-gone.txt#2,unconfirmed-gone.txt#2"},
        Case{"nextBackupWhole", policy(OnDelete::next_backup(DeleteScope::CurrentAndHistory), OnChange::All),
             "fresh-gone.txt#1,fresh-gone.txt#2,old-gone.txt#1,old-gone.txt#2,unconfirmed-gone.txt#1,"
             "unconfirmed-gone.txt#2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Plan, CountsOnlyTheFirstPlannedRowOfAPathAndFiveMissingExamples) {
  for (char c = 'a'; c <= 'g'; ++c) file(std::string("gone-") + c, 2, 0);
  file("present", 3);
  const Preview p = plan(policy(OnDelete::next_backup(DeleteScope::CurrentAndHistory), OnChange::LatestOnly));
  EXPECT_EQ(p.files, 8u);
  EXPECT_EQ(p.missing, 7u);
  EXPECT_EQ(p.versions, 16u);
  EXPECT_EQ(p.bytes, 14u * std::string("gone-a#1").size() + 2u * std::string("present#1").size());
  EXPECT_EQ(p.examples, (std::vector<std::string>{"gone-a", "gone-b", "gone-c", "gone-d", "gone-e"}));
}

TEST_F(Plan, PreviewBodyKeysComeInTheirOrder) {
  file("gone", 1, 0);
  const Preview p = plan(policy(OnDelete::next_backup(DeleteScope::CurrentOnly), OnChange::All));
  EXPECT_EQ(kw_base::json::dump(p.body()),
            R"({"files":1,"versions":1,"bytes":6,"missing":1,"examples":["gone"],"token":")" + p.token + "\"}");
}

TEST_F(Plan, ARunsPlanIsRefusedOnTheSameConnectionAndRolledBackOnFailure) {
  file("a", 2);
  plan(policy(OnDelete::keep(), OnChange::LatestOnly));
  auto again = plan(policy(OnDelete::keep(), OnChange::LatestOnly), index.db);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "database");
  EXPECT_FALSE(index.db.in_transaction());
  // An index bound to another task is refused before anything is planned.
  task.target = "00000000000000000000000000000000";
  auto other = sql::Connection::open(index.file);
  ASSERT_TRUE(other);
  auto refused = plan(kKeepAll, *other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "database");
  EXPECT_FALSE(other->exec("SELECT * FROM cleanup_plan"));
}

TEST_F(Plan, TheTokenNamesThisPlanAndNoOther) {
  const auto latest = policy(OnDelete::next_backup(DeleteScope::CurrentOnly), OnChange::LatestOnly);
  file("a", 3);
  file("gone", 2, 0, kNow - kDay);
  auto token = [&](const rt::Retention& r, std::int64_t now = kNow) {
    auto db = sql::Connection::open(index.file);
    EXPECT_TRUE(db);
    auto p = plan(r, *db, now);
    EXPECT_TRUE(p);
    return p ? p->token : std::string("?");
  };
  const std::string first = token(latest);
  EXPECT_EQ(token(latest), first);
  EXPECT_EQ(token(latest, kNow + 1), first) << "the time alone decides nothing here";
  EXPECT_NE(token(policy(OnDelete::next_backup(DeleteScope::CurrentAndHistory), OnChange::LatestOnly)), first);

  std::vector<std::string> seen{first};
  auto changed = [&](const char* what) {
    const std::string t = token(latest);
    for (const auto& s : seen) EXPECT_NE(t, s) << what;
    seen.push_back(t);
  };
  task.retention = policy(OnDelete::keep(), OnChange::LastTen);
  changed("the stored policy");
  ASSERT_TRUE(index.db.run("UPDATE entries SET missing_since = missing_since + 1 WHERE path = 'gone'"));
  changed("the missing stamp");
  ASSERT_TRUE(index.db.run("UPDATE versions SET size = size + 1 WHERE path = 'a' AND number = 1"));
  changed("a size");
  ASSERT_TRUE(index.db.run("UPDATE versions SET digest = zeroblob(32) WHERE path = 'a' AND number = 2"));
  changed("a digest");
  kw_test_index::version(index.db, "a", 4, "a#4");
  changed("one more version");
}

class Protected : public Plan {
 protected:
  Protected() : Plan(5) {}
};

TEST_F(Protected, OrganizerMarksAndSmartFolderRowsKeepTheirVersions) {
  // The organizer protected up to 3: those neither go nor count towards the ten.
  file("organized", 14);
  ASSERT_TRUE(index.db.run("INSERT INTO organized VALUES ('organized', 3)"));
  // Released: missing locally, its current copy backs a placeholder. Nothing of it goes.
  file("released", 3, 0, kNow - 100 * kDay);
  ASSERT_TRUE(index.db.run("INSERT INTO smart_items(parent, path, name, number, modified) VALUES (0, 'released', 'released', 3, 0)"));
  // A mirror copy backs version 1 of a present file: that version stays, version 2 goes.
  file("mirrored", 3);
  ASSERT_TRUE(index.db.run("INSERT INTO smart_copies VALUES ('mirrored', 1)"));
  // A placeholder that backs an old version protects only that version of a deleted file.
  file("deleted", 3, 0, kNow - 100 * kDay);
  ASSERT_TRUE(index.db.run("INSERT INTO smart_copies VALUES ('deleted', 2)"));

  plan(policy(OnDelete::keep(), OnChange::LastTen));
  EXPECT_EQ(planned(), "organized#4");
  auto db = sql::Connection::open(index.file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(plan(policy(OnDelete::next_backup(DeleteScope::CurrentAndHistory), OnChange::LatestOnly), *db));
  EXPECT_EQ(kw_test_index::text(*db, "SELECT group_concat(path || '#' || number, ',') FROM (SELECT * FROM cleanup_plan ORDER BY path, number)"),
            "deleted#1,deleted#3,mirrored#2,organized#4,organized#5,organized#6,organized#7,organized#8,"
            "organized#9,organized#10,organized#11,organized#12,organized#13");
}

TEST_F(Plan, RemovedVersionsAreNotPlannedAgain) {
  file("a", 3);
  ASSERT_TRUE(index.db.run("UPDATE versions SET removed_at = 1 WHERE path = 'a' AND number = 1"));
  plan(policy(OnDelete::keep(), OnChange::LatestOnly));
  EXPECT_EQ(planned(), "a#2");
}

}  // namespace
