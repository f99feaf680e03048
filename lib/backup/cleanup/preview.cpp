/*
 * Writes a removal and a plan's preview as JSON, each into a fresh object, so nothing of the
 * target's earlier value remains.
 */
#include "backup/cleanup/cleanup.hpp"

namespace kw_backup::cleanup {

void to_json(kw_base::json::Value& j, const Removal& r) {
  j = kw_base::json::Value::object();
  j["path"] = r.path;
  j["number"] = r.number;
  j["location"] = r.location;
  j["digest"] = r.digest;
  j["size"] = r.size;
  j["requested"] = r.requested;
}

void to_json(kw_base::json::Value& j, const Preview& p) {
  j = kw_base::json::Value::object();
  j["files"] = p.files;
  j["versions"] = p.versions;
  j["bytes"] = p.bytes;
  j["missing"] = p.missing;
  j["examples"] = p.examples;
  j["token"] = p.token;
}

// The conversion picks `to_json` by type, so both routes give the same keys.
kw_base::json::Value Preview::body() const { return kw_base::json::Value(*this); }

}  // namespace kw_backup::cleanup
