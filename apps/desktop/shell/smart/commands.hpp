#pragma once
// The smart-folder commands: smart_open, smart_checkout, smart_items, smart_release, smart_pin, smart_save,
// smart_preview and smart_status.
#include "apps/desktop/shell/dispatch/dispatch.hpp"

namespace smart {

void register_commands(kw_shell::dispatch::Table& table);

}  // namespace smart
