// Where tests keep what servers and unprivileged children must reach: outside the checkout and the build tree,
// below folders every account may pass through, so the tests run from a checkout in a closed folder too.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/peer.hpp"

namespace fs = std::filesystem;

namespace {

bool within(const fs::path& p, const fs::path& top) {
  auto [a, b] = std::mismatch(p.begin(), p.end(), top.begin(), top.end());
  return b == top.end();
}

TEST(TestFolders, LieOutsideTheCheckoutAndEveryAccountCanReachThem) {
  const char* peers = std::getenv("KW_PEER_DIR");
  ASSERT_NE(peers, nullptr) << "run through ctest";
  const fs::path source = fs::canonical(std::getenv("KW_SOURCE_DIR")), build = fs::canonical(std::getenv("KW_BUILD_DIR"));
  const fs::path scratch = fs::canonical(kw_test_support::scratch("folders"));
  for (const fs::path& place : {fs::weakly_canonical(peers), scratch}) {
    SCOPED_TRACE(place.string());
    EXPECT_FALSE(within(place, source));
    EXPECT_FALSE(within(place, build));
    for (fs::path p = place.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
      struct stat st{};
      if (::stat(p.c_str(), &st) != 0) continue;  // made when the first peer starts
      EXPECT_TRUE(st.st_mode & S_IXOTH) << p << " is closed to other accounts";
    }
  }
}

}  // namespace
