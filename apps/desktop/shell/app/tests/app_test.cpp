// The application handle's state registry and the private folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "apps/desktop/shell/app/app.hpp"
#include "apps/desktop/shell/app/fake_desktop.hpp"
#include "apps/desktop/shell/app/folders.hpp"
#include "apps/desktop/shell/app/state.hpp"

namespace kw_shell {
namespace {

namespace fs = std::filesystem;

fs::path scratch(const char* name) {
  auto p = fs::temp_directory_path() / (std::string("kw-shell-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  return p;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(App, OneManagedValuePerType) {
  App app(std::make_shared<FakeDesktop>(), {"kelpwick"});
  EXPECT_EQ(app.state<ChosenSource>(), nullptr);
  auto first = std::make_shared<ChosenSource>();
  EXPECT_TRUE(app.manage(first));
  EXPECT_FALSE(app.manage(std::make_shared<ChosenSource>()));
  EXPECT_EQ(app.state<ChosenSource>(), first);
  EXPECT_EQ(app.state<InspectionCancelled>(), nullptr);  // types never mix
}

TEST(Folders, DataFolderFollowsXdgAndIsPrivate) {
  auto base = scratch("data");
  ::setenv("XDG_DATA_HOME", base.c_str(), 1);
  auto folder = resolve_data_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, base / "app.kelpwick.desktop");
  ::umask(0);  // even with a permissive mask nothing this creates is open to others
  ASSERT_TRUE(create_private_folder(*folder));
  ::umask(022);
  EXPECT_EQ(mode_of(*folder), 0700u);
  EXPECT_EQ(mode_of(base), 0700u);  // missing parents are made private too
  // An existing folder is used as it is.
  fs::permissions(*folder, fs::perms(0750));
  EXPECT_TRUE(create_private_folder(*folder));
  EXPECT_EQ(mode_of(*folder), 0750u);
  // A relative XDG_DATA_HOME is ignored.
  ::setenv("XDG_DATA_HOME", "relative/place", 1);
  ::setenv("HOME", base.c_str(), 1);
  EXPECT_EQ(resolve_data_folder().value(), base / ".local/share/app.kelpwick.desktop");
  fs::remove_all(base);
}

TEST(Folders, PlainFileIsNoFolder) {
  auto base = scratch("file");
  fs::create_directories(base);
  std::ofstream(base / "app.kelpwick.desktop") << "x";
  auto made = create_private_folder(base / "app.kelpwick.desktop");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), std::make_error_code(std::errc::not_a_directory));
  EXPECT_FALSE(create_private_folder(base / "app.kelpwick.desktop" / "below"));
  fs::remove_all(base);
}

TEST(Folders, RuntimeFolderMustBeOurs) {
  auto base = scratch("run");
  fs::create_directories(base);
  ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
  auto folder = runtime_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(mode_of(*folder), 0700u);
  // Opened up by someone: refused, never used for the socket.
  fs::permissions(*folder, fs::perms(0777));
  EXPECT_FALSE(runtime_folder());
  fs::remove_all(*folder);
  fs::create_directory_symlink(base, *folder);
  EXPECT_FALSE(runtime_folder());
  fs::remove_all(base);
}

}  // namespace
}  // namespace kw_shell
