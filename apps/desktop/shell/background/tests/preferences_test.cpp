// The preference commands through the dispatcher, as the page calls them: every key with fitting and unfitting
// values, the settings file changed first and memory only after, the login item as an autostart entry in a
// private config folder, and the answer of `preferences` in the byte order of its names.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "apps/desktop/shell/background/commands.hpp"
#include "apps/desktop/shell/background/preferences.hpp"
#include "apps/desktop/shell/background/tests/desktop_agent.hpp"
#include "apps/desktop/shell/dispatch/tests/answer.hpp"
#include "apps/desktop/texts/texts.hpp"

using background_test::DesktopAgent;
using background_test::slurp;
namespace fs = std::filesystem;
namespace js = kw_base::json;

namespace {

// Inline commands answer before dispatch returns.
std::string call(kw_shell::App& app, const std::string& command, const std::string& args) {
  kw_shell::dispatch::Table table;
  background::register_commands(table);
  kw_shell::dispatch::Dispatcher d(app, std::move(table));
  auto answer = std::make_shared<kw_shell::dispatch::testing::Recorded>();
  d.dispatch({command, js::Value::parse(args), answer, {}});
  return answer->now();
}

struct ConfigHome {
  ConfigHome() : dir(kw_test_support::scratch("config-home")) { setenv("XDG_CONFIG_HOME", dir.c_str(), 1); }
  ~ConfigHome() { unsetenv("XDG_CONFIG_HOME"); }
  fs::path entry() const { return dir / "autostart" / "Kelpwick.desktop"; }
  fs::path dir;
};

}  // namespace

TEST(SetPreference, EveryKeyAndWhatItRefuses) {
  ConfigHome config;
  struct Case {
    const char* key;
    const char* value;  // JSON
    const char* answer;
    const char* stored;  // the settings field afterwards, as JSON ("" when not checked)
  };
  const Case cases[] = {
      {"closeMode", R"("stay")", "null", R"("stay")"},
      {"closeMode", R"("exitApp")", "null", R"("exitApp")"},
      {"closeMode", R"("ask")", "null", R"("ask")"},
      {"closeMode", R"("Stay")", R"(rejected "invalid")", R"("ask")"},
      {"closeMode", "1", R"(rejected "invalid")", R"("ask")"},
      {"language", "5", "null", "5"},
      {"language", "2", "null", "2"},
      {"language", "6", R"(rejected "invalid")", "2"},
      {"language", "-1", R"(rejected "invalid")", "2"},
      {"language", "2.0", R"(rejected "invalid")", "2"},
      {"language", R"("3")", R"(rejected "invalid")", "2"},
      {"pause", R"("indefinite")", "null", "-1"},
      {"pause", R"("resume")", "null", "0"},
      {"pause", R"("forever")", R"(rejected "invalid")", "0"},
      {"pause", "3600", R"(rejected "invalid")", "0"},
      {"showTray", "false", "null", "false"},
      {"showTray", R"("true")", R"(rejected "invalid")", "false"},
      {"silent", "false", "null", "false"},
      {"chargingOnly", "true", "null", "true"},
      {"batterySafe", "true", "null", "true"},
      {"keepAwake", "false", "null", "false"},
      {"notifyFailure", "false", "null", "false"},
      {"notifySuccess", "true", "null", "true"},
      {"notifyStale", "false", "null", "false"},
      {"notifyStale", "null", R"(rejected "invalid")", "false"},
      {"pauseUntil", "0", R"(rejected "invalid")", ""},  // a field of the file, not a key of the command
      {"wifiOnly", "true", R"(rejected "invalid")", ""},
      {"login", R"("yes")", R"(rejected "invalid")", ""},
  };
  DesktopAgent a("set-preference");
  ASSERT_TRUE(a.started);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    const auto events = a.desktop->events().size();
    const std::string file_before = slurp(a.dir / "background.json");
    EXPECT_EQ(call(a.app, "set_preference", std::string(R"({"key":")") + c.key + R"(","value":)" + c.value + "}"),
              c.answer);
    const bool accepted = std::string(c.answer) == "null";
    EXPECT_EQ(a.desktop->events().size(), events + (accepted ? 1 : 0));
    if (accepted) {
      EXPECT_EQ(a.desktop->events().back().name, "preferences-changed");
    }
    const js::Value memory = background::settings(a.app).json();
    if (*c.stored) {
      EXPECT_EQ(js::dump(memory[c.key == std::string("pause") ? "pauseUntil" : c.key]), c.stored);
    }
    // The file always holds what memory holds once anything was accepted; a refusal leaves it untouched.
    EXPECT_EQ(slurp(a.dir / "background.json"), accepted ? js::dump(memory) : file_before);
  }
  EXPECT_EQ(a.desktop->window_title(), kw_texts::label(2, "productName"));
}

TEST(SetPreference, TimedPausesAndTheComingMidnight) {
  const std::int64_t now = 1'780'000'000;
  EXPECT_EQ(background::pause_until("oneHour", now), now + 3600);
  EXPECT_EQ(background::pause_until("twoHours", now), now + 7200);
  EXPECT_EQ(background::pause_until("eightHours", now), now + 28800);
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  for (auto [zone, offset] : {std::pair{"UTC", 0}, {"Asia/Tokyo", 9 * 3600}, {"America/New_York", -4 * 3600}}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    // 23:59:30 local on a summer day: midnight is 30 seconds later.
    const std::int64_t day = 1'780'012'800;  // a UTC midnight in June
    const std::int64_t before = day - offset - 30;
    EXPECT_EQ(background::pause_until("tomorrow", before), day - offset);
    EXPECT_EQ(background::pause_until("tomorrow", day - offset), day - offset + 86400);  // at midnight: the next
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  EXPECT_FALSE(background::pause_until("Tomorrow", now));
}

TEST(SetPreference, LoginItemIsAnAutostartEntryOutsideTheSettings) {
  ConfigHome config;
  DesktopAgent a("login-item");
  ASSERT_TRUE(a.started);
  EXPECT_EQ(js::Value::parse(call(a.app, "preferences", "{}"))["login"], false);
  EXPECT_EQ(call(a.app, "set_preference", R"({"key":"login","value":true})"), "null");
  ASSERT_TRUE(fs::exists(config.entry()));
  EXPECT_NE(slurp(config.entry()).find("--login"), std::string::npos);
  EXPECT_FALSE(fs::exists(a.dir / "background.json"));  // nothing written to the settings
  EXPECT_EQ(a.desktop->events().back().name, "preferences-changed");
  EXPECT_EQ(js::Value::parse(call(a.app, "preferences", "{}"))["login"], true);
  EXPECT_EQ(call(a.app, "set_preference", R"({"key":"login","value":false})"), "null");
  EXPECT_FALSE(fs::exists(config.entry()));
  EXPECT_EQ(js::Value::parse(call(a.app, "preferences", "{}"))["login"], false);

  // A folder where the entry should be: it can be neither written nor read.
  const auto events = a.desktop->events().size();
  fs::create_directories(config.entry());
  EXPECT_EQ(call(a.app, "set_preference", R"({"key":"login","value":true})"), R"(rejected "preferencesFailed")");
  EXPECT_EQ(a.desktop->events().size(), events);
  EXPECT_TRUE(js::Value::parse(call(a.app, "preferences", "{}"))["login"].is_null());
}

TEST(SetPreference, UnwritableSettingsChangeNothing) {
  ConfigHome config;
  DesktopAgent a("unwritable");
  ASSERT_TRUE(a.started);
  ASSERT_EQ(call(a.app, "set_preference", R"({"key":"notifySuccess","value":true})"), "null");
  // The data folder replaced by a file: no temporary file can be made beside the settings. The agent makes its
  // folder again when it finds it gone, so the folder is moved aside and the file renamed into its place, which
  // fails while a folder stands there: repeated until the file is in.
  const fs::path file = a.dir.string() + ".file";
  std::ofstream(file) << "x";
  std::error_code replaced;
  for (int i = 0; i < 200; ++i) {
    std::error_code ignored;
    fs::rename(a.dir, a.dir.string() + ".gone-" + std::to_string(i), ignored);
    fs::rename(file, a.dir, replaced);
    if (!replaced) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(replaced) << replaced.message();
  const auto events = a.desktop->events().size();
  for (const char* args : {R"({"key":"notifySuccess","value":false})", R"({"key":"closeMode","value":"stay"})",
                           R"({"key":"language","value":3})"}) {
    EXPECT_EQ(call(a.app, "set_preference", args), R"(rejected "preferencesFailed")") << args;
  }
  EXPECT_EQ(a.desktop->events().size(), events);
  const auto shown = js::Value::parse(call(a.app, "preferences", "{}"));
  EXPECT_EQ(shown["notifySuccess"], true);
  EXPECT_EQ(shown["closeMode"], "ask");
  EXPECT_EQ(shown["language"], 0);
  EXPECT_EQ(call(a.app, "set_preference", R"({"key":"login","value":true})"), "null");  // not in the settings file
}

TEST(Preferences, SortedMembersWithTheLiveState) {
  ConfigHome config;
  DesktopAgent a("preferences", R"({"language":9,"closeMode":"stay","pauseUntil":-1})");
  ASSERT_TRUE(a.started);
  {
    std::lock_guard lock(a.rt().waiting.mutex);
    a.rt().waiting.value = true;
  }
  EXPECT_EQ(call(a.app, "preferences", "{}"),
            R"({"batterySafe":false,"chargingOnly":false,"closeMode":"stay","finishing":false,"keepAwake":true,)"
            R"("language":9,"login":false,"notifyFailure":true,"notifyStale":true,"notifySuccess":false,)"
            R"("pauseUntil":-1,"showTray":true,"silent":true,"trayMissing":true,"waiting":true})");
  {
    std::lock_guard lock(a.rt().activity->mutex);
    a.rt().activity->finishing = true;
  }
  EXPECT_EQ(js::Value::parse(call(a.app, "preferences", "{}"))["finishing"], true);
}

TEST(SetPreference, LanguageRetitlesTheWindowAndRebuildsTheMenu) {
  ConfigHome config;
  DesktopAgent a("language");
  ASSERT_TRUE(a.started);
  auto built = std::make_shared<std::vector<std::uint64_t>>();
  a.app.manage(std::make_shared<background::MenuBuilder>(background::MenuBuilder{
      [built](kw_shell::App&, const background::Settings& s) -> std::expected<void, std::string> {
        built->push_back(s.language);
        return std::unexpected(std::string("menu refused"));  // a failed rebuild does not undo the change
      }}));
  EXPECT_EQ(call(a.app, "set_preference", R"({"key":"language","value":3})"), "null");
  EXPECT_EQ(a.desktop->window_title(), kw_texts::label(3, "productName"));
  EXPECT_EQ(*built, std::vector<std::uint64_t>{3});
  EXPECT_EQ(call(a.app, "set_preference", R"({"key":"showTray","value":false})"), "null");
  EXPECT_EQ(built->size(), 1u);  // only a language change rebuilds it
  EXPECT_EQ(background::settings(a.app).language, 3u);
}
