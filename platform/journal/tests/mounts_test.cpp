/*
 * Checks mount-table parsing, path containment and mount signatures against literal mountinfo
 * text, so the results don't depend on the machine's real mounts.
 */
#include "platform/journal/mounts.hpp"

#include <gtest/gtest.h>

using namespace kw_platform::journal::mounts;

namespace {

// Five lines but four mounts: the malformed last one must be skipped without losing the others.
// The \040 is mountinfo's octal escape for a space.
constexpr std::string_view kTable =
    "21 1 253:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "30 21 0:25 / /home rw - ext4 /dev/vdb rw\n"
    "31 30 0:26 / /home/u/My\\040Files rw - tmpfs none rw\n"
    "40 30 0:27 / /home/u/src/mnt rw - tmpfs none rw\n"
    "garbage line\n";

TEST(Mounts, ParsesAndDecodesMountPoints) {
  auto t = parse(kTable);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[2].id, 31u);
  EXPECT_EQ(t[2].point, "/home/u/My Files");
  EXPECT_TRUE(is_mount_point(t, "/home"));
  EXPECT_FALSE(is_mount_point(t, "/home/u"));
}

TEST(Mounts, SignatureNamesTheHoldingMountAndEveryMountBelow) {
  auto t = parse(kTable);
  // Both / and /home contain this path; the deepest, id 30, counts as its holder.
  EXPECT_EQ(signature(t, "/home/u/src"), "30@/home\n40@/home/u/src/mnt\n");
  EXPECT_EQ(signature(t, "/home/u/srcx"), "30@/home\n");
  EXPECT_EQ(signature(t, "/var"), "21@/\n");
  // A remount at the same place has a new id, so the signature changes.
  auto t2 = parse("21 1 253:0 / / rw - ext4 /dev/vda rw\n30 21 0:25 / /home rw - ext4 x rw\n"
                  "41 30 0:28 / /home/u/src/mnt rw - tmpfs none rw\n");
  // Mount 30 is the same in both tables; only 40@ against 41@ differs.
  EXPECT_NE(signature(t, "/home/u/src"), signature(t2, "/home/u/src"));
}

TEST(Mounts, WithinIsComponentWise) {
  EXPECT_TRUE(within("/a/b", "/a"));
  EXPECT_TRUE(within("/a", "/a"));
  EXPECT_FALSE(within("/ab", "/a"));
  EXPECT_TRUE(within("/x", "/"));
}

}  // namespace
