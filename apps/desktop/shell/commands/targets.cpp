/*
 * Runs the target commands against an endpoint or the open workspace. Browsing and adding both
 * pass the user field check first, so a bad field ends them before the password is handed on.
 * Adding then settles the endpoint with the chosen folder and registers that result, while the
 * credential functions are passed in for the workspace to call.
 */
#include "apps/desktop/shell/commands/targets.hpp"

#include <algorithm>

#include "platform/secrets/credentials.hpp"

namespace kw_shell::commands {

namespace credentials = kw_platform::credentials;
using kw_backup::Error;
using kw_backup::fail;
using kw_backup::Result;

Result<void> check_user_field(const kw_backup::Endpoint& endpoint) {
  const std::string_view unc = endpoint.unc;
  if (!unc.starts_with("sftp://") && !unc.starts_with("s3://")) return {};
  // One bar is the separator, so "me|x" passes and "me|x|y", with two, is refused. Addresses with
  // other prefixes returned above, whatever their bars.
  if (std::count(endpoint.username.begin(), endpoint.username.end(), '|') > 1) return fail(Error::Kind::Invalid);
  return {};
}

Result<kw_backup::Listing> browse_target(const kw_backup::Endpoint& endpoint, std::string password,
                                         std::string_view folder, const std::optional<std::string>& create) {
  if (auto user = check_user_field(endpoint); !user) return fail(user.error());
  return endpoint.browse(std::move(password), folder, create);
}

Result<std::string> add_target(kw_backup::Workspace& ws, const kw_backup::Endpoint& endpoint, std::string password,
                               const std::optional<std::string>& folder, const Send& send) {
  if (auto user = check_user_field(endpoint); !user) return fail(user.error());
  auto configured = endpoint.configured(folder);
  if (!configured) return fail(configured.error());
  // The core saves the password before its transaction and takes it back when the row cannot be written; this
  // command adds no write of its own.
  return ws.add_target_with_progress(
      *configured, std::move(password),
      [&](std::string_view key) {
        // Calling an empty std::function would throw, so without a receiver the steps are skipped
        // and the registration still runs.
        if (send) send(kw_base::json::Value(std::string(key)));
      },
      credentials::save, credentials::remove);
}

Result<void> retest(kw_backup::Workspace& ws, std::string_view id) { return ws.retest(id, credentials::load); }

}  // namespace kw_shell::commands
