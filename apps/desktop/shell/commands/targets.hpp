#pragma once
// The target commands' work on the open workspace: listing and creating folders at an address, adding a target
// after its check with the steps sent as they happen, and checking a stored target again.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backup/workspace.hpp"
#include "base/json.hpp"

namespace kw_shell::commands {

// Sends one message on the command's progress channel; a message that cannot be sent is dropped by the sender.
using Send = std::function<void(const kw_base::json::Value& message)>;

// SFTP and S3-style user fields carry a second value after a vertical bar (the host-key fingerprint, the region):
// a login or access key that holds a bar itself would be cut there and its tail read as that second value.
// "invalid" for such a field, before anything is contacted or stored.
kw_backup::Result<void> check_user_field(const kw_backup::Endpoint& endpoint);

kw_backup::Result<kw_backup::Listing> browse_target(const kw_backup::Endpoint& endpoint, std::string password,
                                                    std::string_view folder,
                                                    const std::optional<std::string>& create);

// Each step key goes out on `send` as a JSON string, "saveCredentials" last; the answer is the new target id.
// The registration itself orders the password and the row so that neither is ever left without the other.
kw_backup::Result<std::string> add_target(kw_backup::Workspace& ws, const kw_backup::Endpoint& endpoint,
                                          std::string password, const std::optional<std::string>& folder,
                                          const Send& send);

kw_backup::Result<void> retest(kw_backup::Workspace& ws, std::string_view id);

}  // namespace kw_shell::commands
