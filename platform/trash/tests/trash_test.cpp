// The freedesktop Trash of a temporary XDG_DATA_HOME, read back with the desktop's own `gio list trash:///` on a
// private session bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/trash/trash.hpp"
#include "tests/support/command.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
namespace trash = kw_platform::trash;

namespace {

fs::path data_home;

// GIO reads XDG_DATA_HOME once per process, so it is set before the first test touches GIO.
struct Home : ::testing::Environment {
  void SetUp() override {
    fs::path root = kw_test_support::scratch("trash-home");
    data_home = root / "share";
    fs::create_directories(data_home);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  }
};
[[maybe_unused]] auto* const home = ::testing::AddGlobalTestEnvironment(new Home);

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Trash, MovesIntoTheHomeTrashWithItsInfo) {
  ASSERT_EQ(trash::home(), data_home / "Trash");
  fs::path dir = kw_test_support::scratch("trash-move");
  fs::path file = dir / "report 1.txt";
  std::ofstream(file) << "content";
  ASSERT_TRUE(trash::move(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(slurp(data_home / "Trash/files/report 1.txt"), "content");
  std::string info = slurp(data_home / "Trash/info/report 1.txt.trashinfo");
  EXPECT_NE(info.find("Path=" + (dir / "report%201.txt").native()), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
  // What the desktop's file manager sees.
  std::string listed = kw_test_support::output("timeout 60 dbus-run-session -- gio list trash:/// 2>/dev/null");
  EXPECT_NE(listed.find("report 1.txt"), std::string::npos) << listed;
}

TEST(Trash, RefusalLeavesTheFileInPlace) {
  fs::path dir = kw_test_support::scratch("trash-refused");
  // A file where the Trash folder belongs: the move is impossible even for root, and must not become a delete.
  fs::path saved = data_home / "Trash.saved";
  if (fs::exists(data_home / "Trash")) fs::rename(data_home / "Trash", saved);
  std::ofstream(data_home / "Trash") << "not a folder";
  std::ofstream(dir / "kept.txt") << "kept";
  auto r = trash::move(dir / "kept.txt");
  fs::remove(data_home / "Trash");
  if (fs::exists(saved)) fs::rename(saved, data_home / "Trash");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io, std::errc::io_error);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(slurp(dir / "kept.txt"), "kept");

  auto missing = trash::move(dir / "missing.txt");
  EXPECT_FALSE(missing);
  auto relative = trash::move("kept.txt");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().io, std::errc::invalid_argument);
}

}  // namespace
