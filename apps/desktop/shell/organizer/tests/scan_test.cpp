// The duplicate scan on small real trees: what is listed, skipped, sampled, digested and grouped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "apps/desktop/shell/organizer/tests/support.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
namespace scan = organizer::scan;
using organizer::Category;
using namespace organizer_test;

namespace {

// GIO resolves the home Trash once per process: it lies in a folder the tests scan.
const fs::path& home_root = kw_test_support::home_for_all_tests("organizer-home");

// A scratch folder with the scan's data folder inside it. The root is canonical because the scan
// expects canonical folders, and a recursive scan of the root passes over `data`, which adds one
// to `skipped`. `root` must stay declared before `data`, whose initialiser reads it.
struct Tree {
  fs::path root, data;
  explicit Tree(const std::string& tag) : root(fs::canonical(kw_test_support::scratch(tag))), data(root / "data") {
    fs::create_directories(data);
  }
  kw_backup::Result<scan::Report> scan(std::vector<fs::path> folders, bool recursive = true,
                                       Category category = Category::All, std::uint64_t minimum = 0) {
    return scan::scan(folders, recursive, category, minimum, data, recorder.context);
  }
  // One recorder serves every scan made through the same tree, so its context is shared between
  // those calls.
  Recorder recorder;
};

TEST(Scan, ListsSkipsAndGroupsByContent) {
  Tree t("scan-table");
  const fs::path& r = t.root;
  put(r / "empty1", "");
  put(r / "empty2", "");
  // 8192 bytes is the largest size whose sample is already the full digest; `big` is long enough
  // to need both stages.
  const std::string page = bytes(8192, 1), big = bytes(300000, 2);
  put(r / "s8192/a", page);
  put(r / "s8192/b", page);
  put(r / ".trash/y", page);  // lower case: an ordinary folder
  // One byte over the limit: the sample covers offsets 0 to 4095 and 4097 to 8192, so offset 4096
  // is the only one it misses.
  std::string m = bytes(8193, 3);
  put(r / "m8193/a", m);
  m[4096] ^= 1;  // only the middle byte differs: same sample, another digest
  put(r / "m8193/b", m);
  // Equal sizes with different content: both files are opened and counted as checked, yet they
  // form no group.
  put(r / "diff/a", bytes(5000, 4));
  put(r / "diff/b", bytes(5000, 5));
  for (const char* n : {"big/a", "big/b", "big/c"}) put(r / n, big);
  put(r / "u1", "unique size");
  fs::create_symlink(r / "big/a", r / "link");
  // The content equals s8192/a, so h1 would join that group if files with a second hard link were
  // not skipped under both names.
  put(r / "hard/h1", page);
  fs::create_hard_link(r / "hard/h1", r / "hard/h2");
  for (const char* d : {".Trash", ".Trash-501", ".Trashes", ".kelpwick", "$recycle.bin", "$Recycle.Bin"})
    put(r / d / "x", big);
  put(t.data / "x", big);

  auto report = t.scan({r});
  ASSERT_TRUE(report) << code(report);
  // The 300000-byte group precedes the 8192-byte one, and within a group '.' sorts before 's',
  // which puts .trash/y first.
  EXPECT_EQ(groups(*report, r), "big/a,big/b,big/c|.trash/y,s8192/a,s8192/b");
  // Three files of `page`, two of 8193 bytes, two under diff, three under big, and u1. The two
  // empty files appear neither here nor in `skipped`.
  EXPECT_EQ(report->count, 11u);
  EXPECT_EQ(report->skipped, 10u);  // link, two hard links, six trash or program folders, the data folder
  // 3 + 2 + 2 + 3 files share a size with another; u1 has a size of its own and is not checked.
  EXPECT_EQ(t.recorder.context.checked.load(), 10u);  // files of the sizes 8192, 8193, 5000 and 300000
  // Ids follow report order; metadata as listed.
  const auto& first = report->groups[0][0];
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.bytes, 300000u);
  EXPECT_EQ(first.category, Category::Other);
  // Numbering runs on across groups: the first group takes 1 to 3, so the second starts at 4 and
  // its third copy is 6.
  EXPECT_EQ(report->groups[1][0].id, 4u);
  EXPECT_EQ(kw_base::json::dump(report->groups[1][2].json()).substr(0, 8), "{\"id\":6,");
  auto j = report->json();
  EXPECT_EQ(kw_base::json::dump(j).substr(0, 30), "{\"count\":11,\"skipped\":10,\"grou");
  EXPECT_EQ(kw_base::json::dump(scan::Progress{1, 2, true, 3}.json()),
            "{\"count\":1,\"skipped\":2,\"verifying\":true,\"checked\":3}");
}

// Four equal files lie under the home folder, two of them in its Trash. The tree supplies only the
// data folder and the context here; the folder scanned is `home_root`.
TEST(Scan, TheHomeTrashIsExcluded) {
  put(home_root / "share/Trash/files/x", bytes(9000, 7));
  put(home_root / "share/Trash/files/y", bytes(9000, 7));
  put(home_root / "share/a", bytes(9000, 7));
  put(home_root / "share/b", bytes(9000, 7));
  Tree t("scan-home");
  auto report = t.scan({home_root});
  ASSERT_TRUE(report) << code(report);
  EXPECT_EQ(groups(*report, home_root), "share/a,share/b");
  // An excluded folder counts once, however many files it holds.
  EXPECT_EQ(report->skipped, 1u);
}

TEST(Scan, RootsAreCheckedSortedAndWalkedOnce) {
  Tree t("scan-roots");
  const fs::path& r = t.root;
  const std::string c = bytes(100, 9);
  put(r / "top/a", c);
  put(r / "top/sub/b", c);
  put(r / "top/sub/deeper/c", c);
  // A root inside another is redundant only when the scan is recursive. Without recursion top/sub
  // does not cover top/sub/deeper, so both are walked and b pairs with c; top/sub alone lists just
  // b, which leaves one file and no group.
  struct Case {
    std::vector<fs::path> folders;
    bool recursive;
    std::string groups;
    std::uint64_t count;
  } cases[] = {
      {{r / "top/sub", r / "top"}, true, "top/a,top/sub/b,top/sub/deeper/c", 3},  // the nested root is skipped
      {{r / "top", r / "top"}, true, "top/a,top/sub/b,top/sub/deeper/c", 3},
      {{r / "top/sub"}, false, "", 1},                       // direct files only
      {{r / "top/sub", r / "top/sub/deeper"}, false, "top/sub/b,top/sub/deeper/c", 2},
  };
  for (const Case& k : cases) {
    auto report = t.scan(k.folders, k.recursive);
    ASSERT_TRUE(report) << code(report);
    EXPECT_EQ(groups(*report, r), k.groups);
    EXPECT_EQ(report->count, k.count);
  }
  fs::create_symlink(r / "top", r / "link");
  put(r / "file", "x");
  fs::create_directories(r / "x/.kelpwick");
  EXPECT_EQ(code(t.scan({})), "invalid");
  EXPECT_EQ(code(t.scan({r / "link"})), "access");  // a link to a folder is not a folder
  EXPECT_EQ(code(t.scan({r / "file"})), "access");
  // A root is itself held against the exclusions, not just the folders met below it.
  EXPECT_EQ(code(t.scan({r / "x/.kelpwick"})), "access");
  EXPECT_EQ(code(t.scan({t.data})), "access");
  EXPECT_EQ(code(t.scan({r / "missing"})), "source");
  // Called directly because Tree::scan passes a data folder that exists. A missing one fails the
  // scan even though the chosen folder is fine.
  EXPECT_EQ(code(scan::scan({r / "top"}, true, Category::All, 0, r / "no-data", t.recorder.context)), "source");
}

// Files dropped by the filter are neither counted nor skipped: c.txt has the wrong category, and
// the tiny images have 2 bytes against a minimum of 10.
TEST(Scan, CategoryAndMinimumFilterWithoutCounting) {
  Tree t("scan-filter");
  const std::string c = bytes(3000, 11);
  put(t.root / "a.JPG", c);
  put(t.root / "b.jpg", c);
  put(t.root / "c.txt", c);
  put(t.root / "tiny1.jpg", "ab");
  put(t.root / "tiny2.jpg", "ab");
  auto images = t.scan({t.root}, true, Category::Image, 10);
  ASSERT_TRUE(images);
  EXPECT_EQ(groups(*images, t.root), "a.JPG,b.jpg");
  EXPECT_EQ(images->count, 2u);
  EXPECT_EQ(images->skipped, 1u);  // only the data folder
  EXPECT_EQ(images->groups[0][0].category, Category::Image);
}

// Only the last extension decides, in either case, so notes.md.bak is not a document. A leading
// dot starts a hidden name rather than an extension: .profile has none, .hidden.png has one. Bytes
// that are not UTF-8 must fall through to Other.
TEST(Scan, Categories) {
  struct Case {
    const char* name;
    Category category;
  } cases[] = {
      {"a.PDF", Category::Document},  {"x.numbers", Category::Document}, {"v.MkV", Category::Video},
      {"p.heic", Category::Image},    {"backup.tar.gz", Category::Archive}, {"notes.md.bak", Category::Other},
      {".profile", Category::Other},  {"noext", Category::Other},         {"trailing.", Category::Other},
      {".hidden.png", Category::Image}, {"a.\xff", Category::Other},       {"7.7z", Category::Archive},
  };
  for (const Case& c : cases) EXPECT_EQ(scan::category(fs::path("/x") / c.name), c.category) << c.name;
  EXPECT_EQ(organizer::category_named("image"), Category::Image);
  // Unlike file extensions, category names must match exactly.
  EXPECT_EQ(organizer::category_named("Image"), std::nullopt);
  EXPECT_EQ(organizer::name(Category::All), "all");
}

TEST(Scan, Exclusions) {
  const scan::Exclusions ex{"/home/u/.local/share/app.kelpwick.desktop", "/home/u/.local/share/Trash"};
  struct Case {
    const char* path;
    bool excluded;
  } cases[] = {
      {"/home/u/.local/share/app.kelpwick.desktop", true}, {"/home/u/.local/share/app.kelpwick.desktop/x", true},
      {"/home/u/.local/share/app.kelpwick.desktop2", false}, {"/home/u/.local/share/Trash/files/a", true},
      {"/media/.Trash-1000/files/a", true},                  {"/media/.Trash-", true},
      {"/media/.TrashX", false},                              {"/m/.trash/a", false},
      {"/m/.kelpwick", true},                                 {"/m/$RECYCLE.BIN/a", true},
      {"/m/$Recycle.Bin", true},                              {"/m/$Recycle.Bin2", false},
      {"/m/.Trashes/x", true},                                {"/m/\xff.Trash/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(scan::excluded(c.path, ex), c.excluded) << c.path;
}

TEST(Scan, AFileChangingWhileDigestedIsChanged) {
  Tree t("scan-change");
  const fs::path f = t.root / "f";
  put(f, bytes(3 * scan::kChunk, 12));
  // A fresh context delivers its first message at once: at the first chunk, the file is touched.
  std::atomic<std::uint8_t> control{0};
  scan::Context touching(control, nullptr, [&](const scan::Progress&) {
    // The access time is left alone and the modification time set to 12345 seconds; size and bytes
    // stay the same, so the time alone must give the change away.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ::utimensat(AT_FDCWD, f.c_str(), times, 0);
    // Returning false would end the read as "cancelled" and hide the result under test.
    return true;
  }, scan::Context::Clock::now() - std::chrono::hours(1));
  EXPECT_EQ(code(scan::fingerprint(f, 3 * scan::kChunk, false, touching)), "changed");
  // The odd time left by the touch does no harm: what counts is that the file stays the same
  // during this read and has the listed size.
  EXPECT_EQ(code(scan::fingerprint(f, 3 * scan::kChunk, false, t.recorder.context)), "ok");
  EXPECT_EQ(code(scan::fingerprint(f, 3 * scan::kChunk + 1, false, t.recorder.context)), "changed");
  // The sample of a small file is its full digest.
  put(t.root / "s", "small");
  EXPECT_EQ(*scan::fingerprint(t.root / "s", 5, true, t.recorder.context), kw_base::blake3::hash("small"));
}

// Equal digests are not enough for compare(): the two must be different files, unchanged since
// they were listed, with equal bytes.
TEST(Scan, ComparisonProvesTheCopyStillTheOneListed) {
  Tree t("scan-compare");
  const std::string c = bytes(200000, 13);
  put(t.root / "a", c);
  put(t.root / "b", c);
  put(t.root / "d", bytes(200000, 14));
  const auto digest = kw_base::blake3::hash(c);
  auto a = organizer::CopyInfo::make((t.root / "a").native(), 1, digest);
  auto b = organizer::CopyInfo::make((t.root / "b").native(), 2, digest);
  auto d = organizer::CopyInfo::make((t.root / "d").native(), 3, digest);  // claims the same digest
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(code(organizer::compare(*a, *b, nullptr)), "ok");
  // A file compared with itself has equal bytes but proves no second copy, so it must not pass.
  EXPECT_EQ(code(organizer::compare(*a, *a, nullptr)), "changed");  // same identity
  EXPECT_EQ(code(organizer::compare(*a, *d, nullptr)), "changed");  // other bytes
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ::utimensat(AT_FDCWD, b->path.c_str(), times, 0);
  EXPECT_EQ(code(organizer::compare(*a, *b, nullptr)), "changed");  // touched since it was listed
  EXPECT_EQ(code(organizer::CopyInfo::make((t.root / "missing").native(), 4, digest)), "source");
  fs::create_hard_link(t.root / "a", t.root / "a2");
  // The bytes of `a` are untouched; a second name for the file is enough to refuse it.
  EXPECT_EQ(code(a->checked()), "access");
  // The time is the creation time when the file system keeps one.
  EXPECT_EQ(d->modified, !d->created.has_value());
  // The fraction counts forward from the second, also before 1970: -1 s plus 0.5 s is -500000. The
  // sum is cut towards zero, so -2 s plus 1 ns, or -1.999999999 s, gives -1999999 and not
  // -2000000.
  EXPECT_EQ(organizer::microseconds({-1, 500000000}), -500000);
  EXPECT_EQ(organizer::microseconds({1, 999999}), 1000999);
  EXPECT_EQ(organizer::microseconds({-2, 1}), -1999999);
}

TEST(Scan, CheckPausesCancelsAndReportsEvery120Ms) {
  Recorder rec;
  EXPECT_EQ(code(rec.context.check()), "ok");
  rec.control = scan::kCancel;
  EXPECT_EQ(code(rec.context.check()), "cancelled");
  rec.control = scan::kPause;
  rec.finishing = true;
  EXPECT_EQ(code(rec.context.check()), "cancelled");  // a pause while the application is finishing
  rec.finishing = false;
  std::atomic<bool> resumed{false};
  std::thread resume([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Set before the control word, so a check() released by that word finds the flag true; in the
    // other order the assertion below could run too early.
    resumed = true;
    rec.control = scan::kRun;
  });
  // Blocks here until the helper thread writes kRun. A failed EXPECT does not leave the test, so
  // the join below is still reached, as a joinable std::thread must not be destroyed.
  EXPECT_EQ(code(rec.context.check()), "ok");
  EXPECT_TRUE(resumed.load());
  resume.join();
  // A message the page cannot take cancels the scan.
  Recorder gone;
  gone.deliver = false;
  std::atomic<std::uint8_t> control{0};
  // The control word stays at run and the last message lies a second back, so one is due at once
  // and its refusal alone causes the cancel.
  scan::Context ctx(control, nullptr, [](const scan::Progress&) { return false; },
                    scan::Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(code(ctx.check()), "cancelled");
}

// Only ids and grouping matter here, so the copies carry nothing else. Id 4 is left out on
// purpose: it lies between known ids and must still be unknown. The first copy of a group may be
// selected like the others, as long as one stays.
TEST(Scan, ValidateSelections) {
  scan::Report report;
  auto copy = [](std::uint64_t id) {
    organizer::CopyInfo c;
    c.id = id;
    return c;
  };
  report.groups = {{copy(1), copy(2), copy(3)}, {copy(5), copy(6)}};
  struct Case {
    std::vector<std::uint64_t> ids;
    std::string code;
  } cases[] = {
      {{2, 3}, "ok"}, {{1, 5}, "ok"}, {{}, "invalid"}, {{2, 2}, "invalid"},
      {{4}, "invalid"}, {{1, 2, 3}, "invalid"}, {{5, 6}, "invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(code(report.validate(c.ids)), c.code);
  // {2} would pass without this group. An empty group has no copy left to stay, so it makes every
  // selection invalid.
  report.groups.push_back({});
  EXPECT_EQ(code(report.validate({2})), "invalid");  // a group without copies
}

}  // namespace
