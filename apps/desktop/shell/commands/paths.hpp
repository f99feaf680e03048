#pragma once
// Whether a folder path the page sends names the folder the user picked: compared component by component, with
// repeated slashes, a trailing slash and "." components after the first one not counting. Nothing else is
// normalised (no case folding, no "..", no links, no Unicode forms): the page sends back what it was given.
#include <filesystem>

namespace kw_shell::commands {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kw_shell::commands
