/*
 * Turns the backup records into JSON values, one `to_json` overload per type, which the JSON
 * library finds by argument type when a record is assigned or converted. Nested records such as a
 * target's endpoint therefore go through their own writer. Strings that may hold arbitrary bytes
 * pass through `clean` first, directly or by way of `optional`. Keys appear in the order of the
 * assignments, so moving a line changes the output.
 */
#include "backup/records/records.hpp"

#include "base/utf8.hpp"

namespace kw_backup {

namespace js = kw_base::json;

namespace {

// Catalog text and local paths may hold bytes that are not UTF-8; the written value never does.
std::string clean(std::string_view s) { return kw_base::utf8::valid(s) ? std::string(s) : kw_base::utf8::lossy(s); }

// Serves numbers and flags, which need no cleaning.
template <class T>
js::Value optional(const std::optional<T>& v) {
  return v ? js::Value(*v) : js::Value(nullptr);
}

// For optional strings, overload resolution prefers this plain function to the template, so they
// cannot skip `clean`.
js::Value optional(const std::optional<std::string>& v) { return v ? js::Value(clean(*v)) : js::Value(nullptr); }

}  // namespace

std::string_view name(Phase p) noexcept {
  switch (p) {
    case Phase::Scan: return "scan";
    case Phase::Preflight: return "preflight";
    case Phase::CheckConnection: return "checkConnection";
    case Phase::Checking: return "checking";
    case Phase::Upload: return "upload";
    case Phase::Verify: return "verify";
    case Phase::Published: return "published";
    case Phase::Manifest: return "manifest";
    case Phase::Cleaning: return "cleaning";
    case Phase::Finalizing: return "finalizing";
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets
  // compilers warn when a new phase lacks a case.
  return "scan";
}

void to_json(js::Value& j, const Endpoint& e) {
  j = js::Value::object();
  j["name"] = clean(e.name);
  j["unc"] = clean(e.unc);
  j["port"] = e.port;
  j["username"] = clean(e.username);
}

void to_json(js::Value& j, const Target& t) {
  j = js::Value::object();
  j["id"] = clean(t.id);
  j["cleanup"] = t.cleanup;
  j["endpoint"] = t.endpoint;
  j["checked"] = t.checked;
  j["error"] = optional(t.error);
}

// Adds keys without resetting `o`, so a caller can put its own keys around them; `to_json` below
// starts from a fresh object instead.
void write_fields(js::Value& o, const Task& t) {
  o["id"] = clean(t.id);
  o["name"] = clean(t.name);
  // The path's native bytes are taken as they are and may not be UTF-8, so the written text can
  // differ from the real path.
  o["source"] = clean(t.source.native());
  o["target"] = clean(t.target);
  o["destination"] = clean(t.destination);
  o["last"] = optional(t.last);
  o["error"] = optional(t.error);
  o["success"] = optional(t.success);
  o["schedule"] = t.schedule;
  o["next_at"] = optional(t.next_at);
  o["retention"] = t.retention;
  o["run_id"] = optional(t.run_id);
  o["skipped"] = t.skipped;
  o["deferred"] = t.deferred;
  o["denied"] = t.denied;
}

void to_json(js::Value& j, const Task& t) {
  j = js::Value::object();
  write_fields(j, t);
}

void to_json(js::Value& j, const Run& r) {
  j = js::Value::object();
  j["task"] = clean(r.task);
  j["name"] = clean(r.name);
  j["started"] = r.started;
  j["finished"] = optional(r.finished);
  j["error"] = optional(r.error);
  j["files"] = r.files;
  j["bytes"] = r.bytes;
  j["scheduled_at"] = optional(r.scheduled_at);
  j["incremental"] = optional(r.incremental);
  j["scanned_bytes"] = optional(r.scanned_bytes);
  j["retention"] = r.retention;
  j["cleaned"] = r.cleaned;
  j["cleaned_bytes"] = r.cleaned_bytes;
  j["cleanup_pending"] = r.cleanup_pending;
  j["run_id"] = r.run_id;
  j["skipped"] = r.skipped;
  j["deferred"] = r.deferred;
}

void to_json(js::Value& j, const Version& v) {
  j = js::Value::object();
  j["path"] = clean(v.path);
  j["number"] = v.number;
  j["size"] = v.size;
  j["timestamp"] = v.timestamp;
  j["mode"] = optional(v.mode);
  j["current"] = v.current;
  j["retained"] = v.retained;
  j["protected"] = v.protected_;
  j["managed"] = v.managed;
}

void to_json(js::Value& j, const SourceIssue& s) {
  j = js::Value::object();
  j["code"] = clean(s.code);
  j["path"] = clean(s.path);
}

// Without this overload the library's default for enumerations would write the phase as a number.
void to_json(js::Value& j, Phase p) { j = name(p); }

void write_fields(js::Value& o, const Progress& p) {
  o["run_id"] = p.run_id;
  // Goes through the `Phase` writer and comes out as text such as "upload".
  o["phase"] = p.phase;
  o["done"] = p.done;
  o["total"] = p.total;
  o["files"] = p.files;
  o["bytes"] = p.bytes;
  o["incremental"] = p.incremental;
  o["scanned_entries"] = p.scanned_entries;
  o["scanned_bytes"] = p.scanned_bytes;
  o["checked_files"] = p.checked_files;
  o["file_bytes"] = p.file_bytes;
  o["file_size"] = p.file_size;
  o["manifested"] = p.manifested;
  o["manifest_batch"] = p.manifest_batch;
  o["cleaned"] = p.cleaned;
  o["cleaned_bytes"] = p.cleaned_bytes;
  o["skipped"] = p.skipped;
  o["deferred"] = p.deferred;
}

void to_json(js::Value& j, const Progress& p) {
  j = js::Value::object();
  write_fields(j, p);
}

void to_json(js::Value& j, const Listing& l) {
  j = js::Value::object();
  // Starting from an explicit array makes an empty listing come out as [] and not null. Folders
  // are added one by one because assigning the whole vector would bypass `clean`.
  js::Value folders = js::Value::array();
  for (const auto& f : l.folders) folders.push_back(clean(f));
  j["folders"] = std::move(folders);
  j["limited"] = l.limited;
}

}  // namespace kw_backup
