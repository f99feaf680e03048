#pragma once
// The settings page's two commands: `preferences` reads the settings with the login item and three pieces of
// live state; `set_preference` changes one key (the settings file first, then memory), also used by the
// menu-bar item's pause entries. Both run on the main thread.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "apps/desktop/shell/app/app.hpp"
#include "apps/desktop/shell/background/settings.hpp"
#include "apps/desktop/shell/dispatch/dispatch.hpp"

namespace background {

// Rebuilds the application menu in a new language; registered by the desktop's set-up (absent in tests that
// have no menu).
struct MenuBuilder {
  std::function<std::expected<void, std::string>(kw_shell::App&, const Settings&)> install;
};

// The settings' eleven keys and `finishing`, `login` (null when the login item cannot be read), `trayMissing`,
// `waiting`, in the byte order of the names.
std::expected<kw_base::json::Value, std::string_view> preferences(kw_shell::App& app);

// "invalid" for a key outside the table or a value that does not fit it; "preferencesFailed" when the login
// item cannot be changed or the settings file cannot be written (nothing changes then).
std::expected<void, std::string_view> set_preference(kw_shell::App& app, std::string_view key,
                                                     const kw_base::json::Value& value);

// The end of a pause chosen now ("resume", "oneHour", "twoHours", "eightHours", "tomorrow", "indefinite"):
// the new `pauseUntil`, or nothing for another text or a midnight that cannot be computed.
std::optional<std::int64_t> pause_until(std::string_view choice, std::int64_t now);

// `preferences` and `set_preference`, both inline.
void register_preference_commands(kw_shell::dispatch::Table& table);

}  // namespace background
