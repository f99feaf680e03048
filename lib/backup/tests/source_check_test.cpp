#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "backup/workspace.hpp"
#include "engine/scan/tests/support.hpp"
#include "engine/scan/traversal.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
namespace ret = kw_engine::retention;
using kw_backup::SourceIssue;
using kw_backup::Workspace;

namespace {

constexpr uid_t kNobody = 65534;

std::string show(const kw_backup::Result<std::optional<SourceIssue>>& r) {
  if (!r) return "error " + std::string(r.error().code());
  if (!*r) return "none";
  return (*r)->code + " " + (*r)->path;
}

void write_file(const fs::path& p) { std::ofstream(p) << "x"; }

class Inspect : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(kw_test_support::scratch("inspect"));
    src_ = base_ / "src";
    fs::create_directories(src_);
    auto ws = Workspace::open(base_ / "data");
    ASSERT_TRUE(ws);
    ws_.emplace(std::move(*ws));
    const std::string target(32, '1');
    ASSERT_TRUE(ws_->db().run("INSERT INTO targets VALUES (?1, 'NAS', '//nas/share', 445, 'me', 1, NULL)", target));
    auto id = ws_->create_with_retention("Docs", src_, target, kw_backup::schedule::Manual{},
                                         ret::Retention{ret::OnDelete::keep(), ret::OnChange::All});
    ASSERT_TRUE(id) << id.error().code();
    task_ = *id;
  }
  kw_backup::Result<std::optional<SourceIssue>> inspect(const std::function<bool()>& cancelled = [] { return false; }) {
    return ws_->inspect_source(task_, cancelled);
  }

  fs::path base_, src_;
  std::optional<Workspace> ws_;
  std::string task_;
};

TEST_F(Inspect, TheSourceFolderItself) {
  EXPECT_EQ(show(inspect()), "none") << "an empty, readable folder";

  // A link in place of the folder is reported, not followed into the folder it names.
  fs::rename(src_, base_ / "real");
  write_file(base_ / "real" / "aux.txt");
  fs::create_directory_symlink(base_ / "real", src_);
  EXPECT_EQ(show(inspect()), "sourceLink " + src_.string());

  fs::remove(src_);
  EXPECT_EQ(show(inspect()), "sourceMissing " + src_.string());

  write_file(src_);
  EXPECT_EQ(show(inspect()), "changed " + src_.string());
  fs::remove(src_);
  ASSERT_EQ(::mkfifo(src_.c_str(), 0600), 0);
  EXPECT_EQ(show(inspect()), "specialFile " + src_.string());
  fs::remove(src_);

  // Another folder at the same path (a new inode, kept apart by holding the old one) is not the source.
  fs::create_directory(src_);
  EXPECT_EQ(show(inspect()), "changed " + src_.string());
}

TEST_F(Inspect, TheFirstUnreadableEntryInWalkOrderWins) {
  for (const char* n : {"a", "b", "c", "d", "e"}) write_file(src_ / n);
  std::vector<std::string> order;
  kw_engine::scan::Traversal walk(src_, false);
  while (auto item = walk.next()) order.push_back(std::get<kw_engine::scan::TraversalEntry>(*item).path);
  ASSERT_EQ(order.size(), 5u);
  ASSERT_EQ(::chmod(order[2].c_str(), 0), 0);
  ASSERT_EQ(::chmod(order[4].c_str(), 0), 0);

  // The workspace belongs to nobody in the child, who cannot open the two files. The child is forked while
  // this process has one thread (no walk has started the reader pool yet), so it inherits no held lock.
  ::chown((base_ / "data").c_str(), kNobody, kNobody);
  for (const auto& p : fs::recursive_directory_iterator(base_ / "data")) ::chown(p.path().c_str(), kNobody, kNobody);
  ASSERT_EQ(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()), 1);
  const std::string want = "sourceDenied " + order[2];
  const int status = scan_test::as_nobody([&] {
    auto ws = Workspace::open(base_ / "data");
    if (!ws) return 2;
    return show(ws->inspect_source(task_, [] { return false; })) == want ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(show(inspect()), "none") << "root reads every file";
}

TEST_F(Inspect, CancelOutranksTheProblemOfTheItemItArrivesAt) {
  fs::create_symlink("nowhere", src_ / "link");
  EXPECT_EQ(show(inspect()), "sourceLink " + (src_ / "link").string());
  int calls = 0;
  // The first item is the folder itself; the flag is set by the time the link comes.
  EXPECT_EQ(show(inspect([&] { return ++calls >= 2; })), "error cancelled");
  EXPECT_EQ(calls, 2);
}

TEST_F(Inspect, ErrorsOfTheTaskAndItsIndex) {
  EXPECT_EQ(show(ws_->inspect_source(std::string(32, '9'), [] { return false; })), "error invalid");
  {
    auto index = kw_base::sqlite::Connection::open(ws_->index(task_), kw_base::sqlite::Open::ReadWrite);
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->exec("DELETE FROM source"));
  }
  EXPECT_EQ(show(inspect()), "error database") << "no recorded identity";
  fs::remove(ws_->index(task_));
  EXPECT_EQ(show(inspect()), "error database") << "no index";
  EXPECT_FALSE(fs::exists(ws_->index(task_))) << "the inspection never creates an index";
}

}  // namespace
