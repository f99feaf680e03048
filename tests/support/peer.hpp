#pragma once
// Access to the real servers that the peer fixtures started for this test run.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace kw_test_support {

// The KEY=VALUE lines that tests/peers/<name>/start wrote. Fails the calling test (ADD_FAILURE) and returns an
// empty map when the peer is not running, so a missing peer can never pass silently.
std::map<std::string, std::string> peer(const std::string& name);

// One value of a peer's env file; fails the test when absent.
std::string peer_value(const std::string& name, const std::string& key);

// A fresh empty folder for this test case outside the checkout, in a root every account can pass through (so
// unprivileged children and servers reach it), removed by the next run that asks for it.
std::filesystem::path scratch(const std::string& tag);

// A scratch folder made this process's HOME, with XDG_DATA_HOME below it, so the Trash and every data folder the
// code under test reaches are the test's own.
std::filesystem::path private_home(const std::string& tag);

// Gives the whole test program one private home, made before its first test: GIO reads HOME and XDG_DATA_HOME once
// per process. `then` runs right after, for what else the program's tests want of the home. The returned path is
// filled in then and lives as long as the program; declare it at namespace scope.
const std::filesystem::path& home_for_all_tests(const std::string& tag,
                                                std::function<void(const std::filesystem::path&)> then = {});

}  // namespace kw_test_support
