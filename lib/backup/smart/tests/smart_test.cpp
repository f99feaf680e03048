// The smart tables in a task index: the schema chain, the policy record, the cloud-folder rule, the candidate
// query with its paging and token, and the placeholder tree with its change feed.
#include <gtest/gtest.h>

#include "backup/pipeline/tests/fixture.hpp"
#include "backup/smart/smart.hpp"
#include "backup/smart/trashed.hpp"

namespace smart = kw_backup::smart;
namespace ix = kw_test_index;
using kw_base::json::Value;

namespace {

// A fixture task with run_id set to 1. The candidate tests pass it on, and copy it before setting
// an error, so such a copy differs from it in that one field.
kw_backup::Task ran() {
  auto t = ix::task();
  t.run_id = 1;
  return t;
}

// Reads the schema version from SQLite's user_version, the number the schema steps advance. The
// result is dereferenced directly, so the database must be open and readable.
std::int32_t version(kw_base::sqlite::Connection& db) { return static_cast<std::int32_t>(*db.user_version()); }

// Starts indexes at versions 3, 5 and 4 to cover different entry points into the chain. The first
// two are brought to 6; the last is read as it stands.
TEST(Schema, ChainFromThreeAndFiveReachesSix) {
  ix::Index three(3);
  ASSERT_TRUE(smart::initialize(three.db, ix::task()));
  EXPECT_EQ(version(three.db), 6);
  EXPECT_EQ(ix::count(three.db, "SELECT count(*) FROM organized"), 0);
  EXPECT_EQ(ix::count(three.db, "SELECT count(*) FROM pragma_table_info('smart_items') WHERE name = 'cache'"), 1);
  // Once at 6 nothing more happens.
  ASSERT_TRUE(smart::initialize(three.db, ix::task()));

  ix::Index five(5);
  // These rows use the layout of version 5: the policy is written without a basis, and smart_keep
  // takes three values. They must go in before initialize, because the checks below are about what
  // the upgrade does to existing rows.
  ASSERT_TRUE(five.db.exec("INSERT INTO smart_policy(singleton, days, automatic, protection, free_gb) VALUES (1, 30, 1, 7, 0);"
                           "INSERT INTO smart_keep VALUES ('a', 0, 0), ('b', 1, 1700000000)"));
  // Read before initialize runs on this index, so a policy stored without a basis must already
  // come back as Modified. The outer check is for a failed read, the inner one for an absent
  // policy.
  auto p = smart::policy(five.db, ix::task());
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->basis, smart::Basis::Modified);
  ASSERT_TRUE(smart::initialize(five.db, ix::task()));
  EXPECT_EQ(version(five.db), 6);
  // The upgrade gives the existing policy row a basis of 0. In smart_keep the third value moves
  // into downloaded when it is a time (1700000000 for 'b'), while the 0 of 'a' comes out as empty
  // text and not as a time.
  EXPECT_EQ(ix::text(five.db, "SELECT basis FROM smart_policy"), "0");
  EXPECT_EQ(ix::text(five.db, "SELECT downloaded FROM smart_keep WHERE path = 'a'"), "");
  EXPECT_EQ(ix::text(five.db, "SELECT downloaded FROM smart_keep WHERE path = 'b'"), "1700000000");
  // A stored basis outside 0 to 2 is a damaged index.
  ASSERT_TRUE(five.db.exec("UPDATE smart_policy SET basis = 3"));
  auto bad = smart::policy(five.db, ix::task());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "database");
  // Below 5 there is no policy at all.
  ix::Index four(4);
  // value() unwraps the result, so the check falls on the optional inside: the read succeeds and
  // holds no policy, unlike the damaged index above, where the read itself fails.
  EXPECT_FALSE(smart::policy(four.db, ix::task()).value());
}

// Accepted input may be an object or an array in field order. In an object, mirror may be missing
// or null and an unknown field is ignored, but the other fields are required and may not repeat;
// an array needs all six values. Types are not converted: 1 is no boolean, 1.0 is no integer, and
// 4294967296 is 2^32, one more than a u32 can hold.
TEST(Policy, JsonIsStrict) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"basis":"recent","days":30,"automatic":true,"protection":7,"free_gb":5,"mirror":null})", nullptr},
      {R"({"basis":"recent","days":30,"automatic":true,"protection":7,"free_gb":5})", nullptr},
      {R"({"basis":{"accessed":null},"days":30,"automatic":true,"protection":7,"free_gb":5,"other":1})", nullptr},
      {R"(["modified",30,false,7,0,"abc"])", nullptr},
      {R"({"days":30,"automatic":true,"protection":7,"free_gb":5})", "missing field `basis`"},
      {R"({"basis":"recent","automatic":true,"protection":7,"free_gb":5})", "missing field `days`"},
      {R"({"basis":"recent","days":30,"days":31,"automatic":true,"protection":7,"free_gb":5})", "duplicate"},
      {R"({"basis":"recent","days":4294967296,"automatic":true,"protection":7,"free_gb":5})", "u32"},
      {R"({"basis":"recent","days":-1,"automatic":true,"protection":7,"free_gb":5})", "u32"},
      {R"({"basis":"recent","days":1.0,"automatic":true,"protection":7,"free_gb":5})", "u32"},
      {R"({"basis":"sometimes","days":1,"automatic":true,"protection":7,"free_gb":5})", "unknown variant"},
      {R"({"basis":"recent","days":1,"automatic":1,"protection":7,"free_gb":5})", "boolean"},
      {R"(["modified",30,false,7,0])", "invalid length"},
  };
  for (const auto& c : cases) {
    // Adds the JSON text to any failure reported inside this pass of the loop, since all cases
    // share the same assertions.
    SCOPED_TRACE(c.text);
    auto p = smart::Policy::parse(c.text);
    if (!c.error) {
      ASSERT_TRUE(p) << p.error().message;
      // Written back in its one form and read again unchanged.
      auto again = smart::Policy::parse(kw_base::json::dump(p->to_json()));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *p);
    } else {
      ASSERT_FALSE(p);
      // The expected text is a fragment, so it may stand anywhere in the message; the full message
      // is printed when it is not found.
      EXPECT_NE(p.error().message.find(c.error), std::string::npos) << p.error().message;
    }
  }
  // Compared as exact text, which fixes the order of the keys and has an unset mirror written as
  // null instead of being left out.
  smart::Policy p{smart::Basis::Accessed, 30, true, 7, 2, std::nullopt};
  EXPECT_EQ(kw_base::json::dump(p.to_json()),
            R"({"basis":"accessed","days":30,"automatic":true,"protection":7,"free_gb":2,"mirror":null})");
}

// A folder name counts when a whole path component matches, whatever its case: "GOOGLE DRIVE"
// matches, "dropboxes" does not. The "OneDrive - " form is a prefix that needs at least one
// character after it. A match anywhere in the path is enough, so files below such a folder are
// managed too.
TEST(Paths, CloudFoldersByComponent) {
  struct Case {
    const char* path;
    bool managed;
  } cases[] = {
      {"/home/u/Dropbox/a", true},
      {"/home/u/OneDrive - Contoso/x", true},
      {"/home/u/onedrive - x", true},
      {"/home/u/OneDrive - ", false},  // the prefix alone
      {"/home/u/OneDriveX", false},
      {"/home/u/Mobile Documents", true},
      {"/home/u/GOOGLE DRIVE/f", true},
      {"/home/u/dropboxes", false},
      {"/home/u/docs", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(smart::managed_folder(c.path), c.managed) << c.path;
}

// An index at version 6 with `n` backed-up files f000..f(n-1), each old and untouched.
void files(ix::Index& index, int n) {
  // One transaction covers all the inserts and is committed together with the update at the end.
  // An ASSERT in this helper returns from the helper alone, so the calling test goes on after a
  // failure.
  ASSERT_TRUE(index.db.exec("BEGIN"));
  for (int i = 0; i < n; ++i) {
    char name[16];
    // Zero padding makes byte order equal to number order up to f999, which the paging checks need
    // to predict the first and last path of a page.
    std::snprintf(name, sizeof name, "f%03d", i);
    // The entry and its version get the same content and mode, so nothing marks the file as
    // changed since its backup.
    ix::entry(index.db, name, std::string(name) + "-content", 0644, 1, 0);
    ix::version(index.db, name, 1, std::string(name) + "-content", 0644);
  }
  // 1000000000 lies in September 2001, far outside the 30 days the tests ask for. A test that
  // wants a recent file has to raise the time itself.
  ASSERT_TRUE(index.db.exec("UPDATE entries SET modified = 1000000000; COMMIT"));
}

// Works on 120 equal candidates, f000 to f119, so each expected path and total follows from the
// offset and the page size of 50.
TEST(Candidates, PagingCountsAndToken) {
  ix::Index index(6);
  files(index, 120);
  auto t = ran();
  auto page = smart::candidates(index.db, t, 30, smart::Basis::Modified, 50, false, false);
  ASSERT_TRUE(page) << page.error().code();
  ASSERT_EQ(page->files.size(), 50u);
  EXPECT_EQ(page->files.front().path, "f050");
  EXPECT_EQ(page->files.back().path, "f099");
  // Without `all`, counting stops one row past the page: offset 50 plus 50 files plus 1 is 101,
  // enough to know that more follow. With `all` the full 120 are counted.
  EXPECT_EQ(page->total, 101u);
  auto every = smart::candidates(index.db, t, 30, smart::Basis::Modified, 50, false, true);
  ASSERT_TRUE(every);
  EXPECT_EQ(every->total, 120u);
  EXPECT_EQ(every->token, page->token);  // `all` is not part of the token
  EXPECT_EQ(page->token.size(), 64u);
  auto other_offset = smart::candidates(index.db, t, 30, smart::Basis::Modified, 0, false, false);
  auto kept = smart::candidates(index.db, t, 30, smart::Basis::Modified, 50, true, false);
  // The offset and the chosen side both belong to the token, so a token for one page does not fit
  // another, even when the rows are the same.
  EXPECT_NE(other_offset->token, page->token);
  EXPECT_NE(kept->token, page->token);
  EXPECT_TRUE(kept->files.empty());
  // An offset past the end is not an error. The page is empty and the total is smaller than the
  // offset, which tells the two apart from a page that has simply run out.
  auto beyond = smart::candidates(index.db, t, 30, smart::Basis::Modified, 500, false, true);
  EXPECT_TRUE(beyond->files.empty());
  EXPECT_LT(beyond->total, 500u);
  // A changed row of the page changes the token.
  ASSERT_TRUE(index.db.exec("UPDATE entries SET modified = 1000000001 WHERE path = 'f060'"));
  auto changed = smart::candidates(index.db, t, 30, smart::Basis::Modified, 50, false, false);
  EXPECT_NE(changed->token, page->token);

  // Days of 0 and 3651 fall outside the accepted range. The last offset is 10 below the largest
  // 64-bit value, so adding a page of 50 to it would wrap round.
  struct Bad {
    std::uint32_t days;
    std::uint64_t offset;
  } bad[] = {{0, 0}, {3651, 0}, {30, ~std::uint64_t{0} - 10}};
  for (auto b : bad) {
    auto r = smart::candidates(index.db, t, b.days, smart::Basis::Modified, b.offset, false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "invalid");
  }
}

// Each of f000 to f006 is given one reason not to be offered, and f007 is left as the control. The
// first four, which are empty, pending, removed or already a placeholder, must appear on neither
// side; the next three belong to the kept side.
TEST(Candidates, WhatIsListedOnWhichSide) {
  ix::Index index(6);
  files(index, 8);
  // f004 is pinned with no end time, and f005 is not pinned but kept until 4000000000, in the year
  // 2096. f006 was modified just now, so it is inside the 30 days.
  ASSERT_TRUE(index.db.exec(
      "UPDATE versions SET size = 0 WHERE path = 'f000'; UPDATE entries SET size = 0 WHERE path = 'f000';"
      "INSERT INTO pending(path, operation) VALUES ('f001', 'op1');"
      "INSERT INTO removals VALUES ('f002', 1, 0);"
      "INSERT INTO smart_items(parent, path, name, number, modified) VALUES (0, 'f003', 'f003', 1, 0);"
      "INSERT INTO smart_keep(path, pinned, until) VALUES ('f004', 1, 0), ('f005', 0, 4000000000);"
      "UPDATE entries SET modified = strftime('%s','now') WHERE path = 'f006'"));
  auto t = ran();
  // Joins the listed paths with a space after each, so one string comparison checks both
  // membership and order. EXPECT is used because ASSERT cannot return from a lambda that yields a
  // string.
  auto names = [&](bool kept, smart::Basis basis) {
    std::string out;
    auto p = smart::candidates(index.db, t, 30, basis, 0, kept, true);
    EXPECT_TRUE(p);
    for (auto& c : p->files) out += c.path + " ";
    return out;
  };
  EXPECT_EQ(names(false, smart::Basis::Modified), "f007 ");
  EXPECT_EQ(names(true, smart::Basis::Modified), "f004 f005 f006 ");
  // Without an observed access time every file counts as in use under the other bases.
  EXPECT_EQ(names(false, smart::Basis::Recent), "");
  // A task that is not ready: an empty page whose token is that of the parameters alone.
  auto busy = t;
  busy.error = "busy";
  auto empty = smart::candidates(index.db, busy, 30, smart::Basis::Modified, 0, false, false);
  auto failed = t;
  // A second, different error on the same parameters: equal tokens show that the reason for not
  // being ready plays no part in them.
  failed.error = "transfer";
  auto also = smart::candidates(index.db, failed, 30, smart::Basis::Modified, 0, false, false);
  ASSERT_TRUE(empty && also);
  EXPECT_TRUE(empty->files.empty());
  EXPECT_EQ(empty->token, also->token);
  // An index without smart tables reads as if they were empty.
  ix::Index old(3);
  files(old, 2);
  auto p3 = smart::candidates(old.db, t, 30, smart::Basis::Modified, 0, false, true);
  ASSERT_TRUE(p3) << p3.error().code();
  EXPECT_EQ(p3->total, 2u);
  // The stand-in tables are gone again: the schema steps on the same connection create the real ones.
  ASSERT_TRUE(smart::initialize(old.db, ix::task()));
  EXPECT_EQ(version(old.db), 6);
}

// Sets the three fields that publish reads: path, number and modified. The rest keep their
// defaults.
smart::Candidate file(std::string path, std::uint64_t number) {
  smart::Candidate c;
  c.path = std::move(path);
  c.number = number;
  c.modified = 1234;
  return c;
}

// Ids run from 1 in order of insertion: a is 1, a/b is 2, a/b/c.txt is 3 and a/d.txt is 4. The
// later checks rely on these numbers.
TEST(Tree, PublishUnpublishAndTheFeed) {
  ix::Index index(6);
  ix::version(index.db, "a/b/c.txt", 1, "c");
  ix::version(index.db, "a/d.txt", 1, "d");
  // A second version exists on purpose, so that refusing number 2 below is due to the placeholder
  // already published with number 1.
  ix::version(index.db, "a/d.txt", 2, "d2");
  auto c = smart::publish(index.db, file("a/b/c.txt", 1));
  ASSERT_TRUE(c);
  EXPECT_EQ(ix::count(index.db, "SELECT count(*) FROM smart_items"), 3);
  EXPECT_EQ(ix::text(index.db, "SELECT parent FROM smart_items WHERE path = 'a'"), "0");
  EXPECT_EQ(ix::text(index.db, "SELECT group_concat(item) FROM (SELECT item FROM smart_changes ORDER BY sequence)"),
            "1,2,3");
  EXPECT_EQ(smart::publish(index.db, file("a/b/c.txt", 1)).value(), *c);  // twice: the same item
  auto d = smart::publish(index.db, file("a/d.txt", 1));
  ASSERT_TRUE(d);
  // Folder a already stands, so a/d.txt adds a single row: 3 changes plus 1. The repeated publish
  // of c.txt added none.
  EXPECT_EQ(ix::count(index.db, "SELECT count(*) FROM smart_changes"), 4);
  // Another version of a published file, or a file where a folder stands: refused, nothing written.
  for (auto bad : {file("a/d.txt", 2), file("a/b", 1)}) {
    auto r = smart::publish(index.db, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "database");
  }
  EXPECT_EQ(ix::count(index.db, "SELECT count(*) FROM smart_items"), 4);
  // A folder with children and an unknown id stay as they are.
  ASSERT_TRUE(smart::unpublish(index.db, 1));
  ASSERT_TRUE(smart::unpublish(index.db, 999));
  EXPECT_EQ(ix::count(index.db, "SELECT count(*) FROM smart_items"), 4);
  // With c.txt gone, a/b is empty and goes too; a stays because a/d.txt is still in it. The feed
  // lists the file before its folder.
  ASSERT_TRUE(smart::unpublish(index.db, *c));
  EXPECT_EQ(ix::text(index.db, "SELECT group_concat(path) FROM (SELECT path FROM smart_items ORDER BY id)"), "a,a/d.txt");
  EXPECT_EQ(ix::text(index.db, "SELECT group_concat(path) FROM (SELECT path FROM smart_changes WHERE deleted = 1 ORDER BY sequence)"),
            "a/b/c.txt,a/b");
}

TEST(Release, FreeSpaceGoalCountsWhatIsInTheTrash) {
  struct Case {
    std::uint32_t free_gb;
    std::uint64_t available, in_trash, goal;
  } cases[] = {
      {0, 5, 0, 0},
      {10, 4'000'000'000, 0, 6'000'000'000},
      {10, 4'000'000'000, 6'000'000'000, 0},  // a goal met by the previous release stays met
      {10, 4'000'000'000, 1'000'000'000, 5'000'000'000},
      {1, ~std::uint64_t{0}, ~std::uint64_t{0}, 0},
  };
  // Second row: 10 × 10^9 wanted less 4 × 10^9 available leaves 6 × 10^9. In the last row the two
  // amounts together exceed 64 bits, and the sum is held at the maximum.
  for (auto c : cases) EXPECT_EQ(smart::byte_goal(c.free_gb, c.available, c.in_trash), c.goal);
}

}  // namespace
