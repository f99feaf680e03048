/*
 * Runs a release with the provider domain checked first and signalled afterwards. release() lends
 * the workspace two callbacks, one resolving an item's placeholder and one moving a file to the
 * Trash. automatic() calls it with a default request and turns the result into a stored warning.
 */
#include "apps/desktop/shell/smart/release.hpp"

#include "apps/desktop/shell/organizer/trash.hpp"
#include "apps/desktop/shell/smart/provider.hpp"

namespace smart {

using kw_backup::Error;
using kw_backup::fail;

kw_backup::Result<kw_backup::smart::ReleaseResult> release(kw_shell::App& app, kw_backup::Workspace& ws,
                                                           std::string_view id,
                                                           const kw_backup::smart::ReleaseRequest& request) {
  auto t = task(ws, id);
  if (!t) return fail(t.error());
  if (!signal(app, *t, true, 0, "", 0, false)) return fail(Error::Kind::ProviderUnavailable);
  if (auto r = enabled(app, t->id); !r) return fail(r.error());
  auto result = ws.smart_release(
      t->id, request, credentials_of(app),
      [&](std::uint64_t item) { return provider(app, ws, *t, false, item, false); },
      [](const std::filesystem::path& p) { return organizer::trash(p); });
  (void)signal(app, *t, false, 0, "", 0, false);
  return result;
}

bool automatic(kw_shell::App& app, kw_backup::Workspace& ws, std::string_view id) {
  auto policy = ws.smart_policy(id);
  if (!policy || !*policy) return false;
  (void)ws.smart_expire_cache(id);
  // A manual policy gets just the cache expiry and leaves the stored warning as it was.
  if (!(*policy)->automatic) return false;
  auto result = release(app, ws, id, kw_backup::smart::ReleaseRequest{});
  // Left empty, this clears the stored warning. Otherwise the first failure speaks for the rest:
  // (7,"source") followed by (9,"invalid") stores "source".
  std::optional<std::string> warning;
  if (!result) warning = std::string(result.error().code());
  else if (!result->empty()) warning = result->front().second;
  (void)ws.smart_set_warning(id, warning);
  return warning.has_value();
}

}  // namespace smart
