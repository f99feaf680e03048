#pragma once
// The page-side bridge, injected at document start into documents of the application's origin.
#include <string>

namespace kw_shell::bridge {

const std::string& bridge_script();

}  // namespace kw_shell::bridge
