#pragma once
// The SMB name rule: which file and folder names this program will ever create on a target. The same rule guards
// local names before a backup, stored paths in the task index and folder listings.
#include <string_view>

namespace kw_storage::smb {

// One name: not empty, not ending in a space or a full stop, none of \ / * : ? " < > |, no control character
// (below U+0020 or U+007F..U+009F), at most 255 UTF-16 code units.
bool valid_component(std::string_view name);

// "/"-separated; every piece (empty ones included, so "", "/a", "a/" and "a//b" fail) passes valid_component.
bool valid_relative(std::string_view path);

}  // namespace kw_storage::smb
