/*
 * Hands a file to the platform's Trash and turns a removal's outcome into JSON.
 */
#include "apps/desktop/shell/organizer/trash.hpp"

#include "platform/trash/trash.hpp"

namespace organizer {

kw_backup::Result<void> trash(const std::filesystem::path& path) {
  auto moved = kw_platform::trash::move(path);
  if (!moved) return kw_backup::fail(moved.error().io);
  return {};
}

kw_base::json::Value Receipt::json() const {
  kw_base::json::Value v = kw_base::json::Value::object();
  v["moved"] = moved;
  kw_base::json::Value f = kw_base::json::Value::array();
  // Each failure becomes a two-element array: id 7 with code "source" is [7,"source"].
  for (const auto& [id, code] : failed) f.push_back(kw_base::json::Value::array({id, code}));
  v["failed"] = std::move(f);
  return v;
}

}  // namespace organizer
