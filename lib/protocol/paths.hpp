#pragma once
// Path rules for every path the program hands to a target, on every backend. None of them touches a target.
#include <string_view>

namespace kw_protocol {

// One name of a path: non-empty, at most 255 UTF-16 code units, valid UTF-8, no control character
// (U+0000-U+001F, U+007F-U+009F), none of \ / * : ? " < > |, and not ending in a space or a dot.
bool valid_component(std::string_view name);

// A relative path of one or more valid components joined by single "/" (no leading, trailing or doubled "/").
bool valid_relative(std::string_view path);

// A task's current copy ("data/<16 hex>/<32 hex>/<one or more further components>") or one of its numbered
// versions (".kelpwick/<32 hex>/versions/<64 hex>/<[+]decimal, 1 to 2^64-1>"). Callers check valid_relative too.
bool removable(std::string_view path);

// A file in a task's staging folder: ".kelpwick/<32 hex>/temporary/<any one component>".
bool temporary(std::string_view path);

}  // namespace kw_protocol
