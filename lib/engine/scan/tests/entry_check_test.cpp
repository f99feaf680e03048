#include "engine/scan/entry_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "engine/scan/tests/support.hpp"

namespace {

using namespace kw_engine::scan;
using namespace scan_test;

// Every walked entry by its path below the root ("" for the root itself) with its code, "" for no problem.
std::map<std::string, std::string> inspect_all(const fs::path& root) {
  std::map<std::string, std::string> out;
  auto walk = inspection_walk(root);
  auto check = [&](const TraversalEntry& e) { return inspect_entry(root, e); };
  for (int guard = 0; guard < 10000; ++guard) {
    auto item = walk.next_checked(check);
    if (!item) break;
    if (auto* c = std::get_if<InspectionWalk::Checked>(&*item)) {
      out[fs::path(c->entry.path).lexically_relative(root).generic_string()] = std::string(c->result.value_or(""));
    } else {
      ADD_FAILURE() << "traversal error";
    }
  }
  return out;
}

TEST(Inspection, CodesOfEntriesAndTheRootExemptFromTheNameRule) {
  auto s = make_source("inspect-codes");
  const fs::path root = s.base / "odd.";  // a name the rule refuses, which the root may have
  fs::create_directories(root / "CON");
  write_file(root / "fine.txt", "x");
  write_file(root / "aux.txt", "x");
  write_file(root / "trailing.", "x");
  write_file(root / std::string("bad\xff", 4), "x");
  fs::create_symlink("fine.txt", root / "link");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  const std::map<std::string, std::string> want{
      {".", ""},
      {"CON", "invalidName"},
      {"fine.txt", ""},
      {"aux.txt", "invalidName"},
      {"trailing.", "invalidName"},
      {std::string("bad\xff", 4), "invalidName"},
      {"link", "sourceLink"},
      {"pipe", "specialFile"},
  };
  EXPECT_EQ(inspect_all(root), want);
}

TEST(Inspection, AFileThatCannotBeOpenedIsDeniedThoughItsMetadataReads) {
  auto s = make_source("inspect-denied");
  write_file(s.root / "secret", "x");
  write_file(s.root / "open", "x");
  ASSERT_EQ(::chmod((s.root / "secret").c_str(), 0), 0);
  // Root reads every file: the check runs as nobody, who may enter the folder but not read the file.
  const int status = as_nobody([&] {
    auto seen = inspect_all(s.root);
    return seen == std::map<std::string, std::string>{{".", ""}, {"secret", "sourceDenied"}, {"open", ""}} ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
