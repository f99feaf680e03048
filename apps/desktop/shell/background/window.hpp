#pragma once
// Quitting, closing the window and opening it again: the agent's handler of the shell's run events, the quit
// procedure with its finishing state (quit once the running work has ended), the window commands of the page.
// Everything here runs on the main thread; the quit question is answered there too.
#include <expected>
#include <string>
#include <string_view>

#include "apps/desktop/shell/app/app.hpp"
#include "apps/desktop/shell/dispatch/dispatch.hpp"

namespace background {

// The close button: always kept from closing, then handled by the setting `closeMode` ("ask" tells the page,
// which asks the user and answers with `window_action`). An exit request (a signal, the session ending) ends the
// process only while no job is active; otherwise it becomes a quit request. Before set-up nothing is changed.
void event(kw_shell::App& app, kw_shell::RunEvent& event);

// Starts quitting. Without `force` and with jobs active, asks the user first (once: a second request while the
// question is open is absorbed). Forced or once no job is active: enters the finishing state; exits at once
// when no job is left, else the last job to end exits.
void quit(kw_shell::App& app, bool force);

// Brings the main window to the user, creating it when there is none; a non-empty `page` is where the page
// should go ("settings", "runs"). Any thread: the work is posted to the main thread. Before set-up, nothing.
void open(kw_shell::App& app, std::string_view page);

// The pending page for a newly created window, taken (the next call answers an empty text).
std::string initial_page(kw_shell::App& app);

// "exitApp" quits (unforced); "stay" hides the window ("preferencesFailed" when that fails); anything else is
// "invalid".
std::expected<void, std::string_view> window_action(kw_shell::App& app, std::string_view action);

// `initial_page` and `window_action`, both inline.
void register_window_commands(kw_shell::dispatch::Table& table);

}  // namespace background
