/*
 * Checks that an atomic write replaces an existing file by default, fails with file_exists under
 * Replace::Refuse, and keeps the old content in that case.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/peer.hpp"

namespace fs = std::filesystem;

TEST(AtomicWrite, ReplacesOrRefusesAndLeavesNoTemporary) {
  auto dir = kw_test_support::scratch("files");
  auto p = dir / "a.json";
  ASSERT_TRUE(kw_base::files::write_atomic(p, "one"));
  ASSERT_TRUE(kw_base::files::write_atomic(p, "two"));
  auto refused = kw_base::files::write_atomic(p, "three", kw_base::files::Replace::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::file_exists);
  std::stringstream ss;
  ss << std::ifstream(p).rdbuf();
  EXPECT_EQ(ss.str(), "two");
  int n = 0;
  // The count covers the whole folder, so a temporary left by any of the three writes would make
  // it 2.
  for (auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  EXPECT_EQ(n, 1);
}
