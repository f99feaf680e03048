// The autostart entry as the session reads it: GLib's key-file reader and its shell-style argument splitter (what
// GIO uses to start an entry) must give back the program path byte for byte, whatever it holds.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/autostart/autostart.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
namespace as = kw_platform::autostart;

namespace {

// argv of the entry's Exec line after the file's string escapes and the Exec quoting are undone; the field
// code %% becomes %.
std::vector<std::string> started(const fs::path& file) {
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  GError* error = nullptr;
  if (!g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    g_key_file_free(kf);
    return out;
  }
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  std::string line = exec ? exec : "";
  g_free(exec);
  g_key_file_free(kf);
  for (std::size_t at = 0; (at = line.find("%%", at)) != std::string::npos; ++at) line.erase(at, 1);
  gchar** argv = nullptr;
  if (g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) {
    for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
    g_strfreev(argv);
  }
  return out;
}

struct Config {
  Config() : dir(kw_test_support::scratch("autostart")) { setenv("XDG_CONFIG_HOME", dir.c_str(), 1); }
  ~Config() { unsetenv("XDG_CONFIG_HOME"); }
  fs::path dir;
};

}  // namespace

TEST(Autostart, EntryStartsTheSameProgramWithItsArgument) {
  Config config;
  for (std::string program : {"/usr/bin/kelpwick", "/opt/My Apps/kelpwick", "/o\"q'/a b", "/x/$HOME/`id`/k",
                              "/x/back\\slash", "/x/100%/k", "/x/ünï/k"}) {
    SCOPED_TRACE(program);
    ASSERT_TRUE(as::enable("Kelpwick", program, "--login"));
    const auto argv = started(config.dir / "autostart" / "Kelpwick.desktop");
    EXPECT_EQ(argv, (std::vector<std::string>{program, "--login"}));
  }
  EXPECT_FALSE(as::enable("Kelpwick", "/x/line\nbreak", "--login"));
  EXPECT_FALSE(as::enable("Kelpwick", "relative/kelpwick", "--login"));
}

TEST(Autostart, EnabledFollowsTheFileAndItsSwitches) {
  Config config;
  EXPECT_EQ(as::enabled("Kelpwick"), false);
  EXPECT_TRUE(as::disable("Kelpwick"));  // nothing to remove
  ASSERT_TRUE(as::enable("Kelpwick", "/usr/bin/kelpwick", "--login"));
  EXPECT_EQ(as::enabled("Kelpwick"), true);
  const fs::path file = config.dir / "autostart" / "Kelpwick.desktop";
  for (auto [extra, on] : {std::pair{"Hidden=true\n", false}, {"X-GNOME-Autostart-enabled=false\n", false},
                           {"Hidden=false\n", true}, {"[Desktop Action x]\nHidden=true\n", true}}) {
    SCOPED_TRACE(extra);
    std::ofstream(file, std::ios::binary) << "[Desktop Entry]\nType=Application\nExec=/usr/bin/kelpwick --login\n"
                                          << extra;
    EXPECT_EQ(as::enabled("Kelpwick"), on);
  }
  ASSERT_TRUE(as::disable("Kelpwick"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(as::enabled("Kelpwick"), false);
  // A folder where the entry should be cannot be read: neither on nor off.
  fs::create_directories(file);
  EXPECT_FALSE(as::enabled("Kelpwick").has_value());
}
