#pragma once
// Target passwords and tokens, one Secret Service item per target: attributes service = "app.kelpwick.desktop.smb"
// and account = the target id. Nothing falls back to a file; any failure is "credential".
#include <string>
#include <string_view>

#include "platform/secrets/error.hpp"

namespace kw_platform::credentials {

inline constexpr std::string_view kService = "app.kelpwick.desktop.smb";

// The stored password; a missing item, a refusal of the keyring or bytes that are not UTF-8 give "credential".
Result<std::string> load(std::string_view account);
// Stores or replaces the password, exactly as given (no trimming).
Result<void> save(std::string_view account, std::string_view password);
// Deletes the item if there is one; for undoing a save whose catalog rows were never committed.
Result<void> remove(std::string_view account);

}  // namespace kw_platform::credentials
