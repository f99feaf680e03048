/*
 * Serializes a batch to JSON and stores such text on the target. write_manifest hashes the bytes
 * and derives both the staging and the final path from that digest, so a repeated call with the
 * same text meets whatever an earlier one left behind.
 */
#include "backup/pipeline/manifest.hpp"

#include <fmt/format.h>

#include "backup/pipeline/layout.hpp"
#include "base/json.hpp"

namespace kw_backup::pipeline {

namespace blake3 = kw_base::blake3;

std::string manifests_folder(std::string_view task) { return fmt::format(".kelpwick/{}/manifests", task); }

namespace {

kw_base::json::Value digest_value(const std::optional<Digest>& d) {
  return d ? kw_base::json::Value(blake3::to_hex(*d)) : kw_base::json::Value(nullptr);
}

}  // namespace

Result<std::string> manifest_text(const Manifest& manifest) {
  using Value = kw_base::json::Value;
  Value entries = Value::array();
  for (const auto& e : manifest.entries) {
    // Absent values are written as null instead of being left out, so the entries share one set of
    // keys.
    Value o = Value::object();
    o["operation"] = e.operation;
    o["path"] = e.path;
    o["number"] = e.number;
    o["size"] = e.size;
    o["mode"] = e.mode ? Value(*e.mode) : Value(nullptr);
    o["timestamp"] = e.timestamp;
    o["digest"] = digest_value(e.digest);
    o["current"] = e.current;
    o["history"] = e.history ? Value(*e.history) : Value(nullptr);
    entries.push_back(std::move(o));
  }
  Value root = Value::object();
  root["format"] = manifest.format;
  root["binding"] = manifest.binding;
  root["entries"] = std::move(entries);
  // Strict: a replaced byte would make the manifest describe a path the index does not hold.
  try {
    // No indentation, and characters outside ASCII stay unescaped. The file name is the digest of
    // exactly this output, so changing these arguments would make a repeated flush store a second
    // manifest for the same batch.
    return root.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(JsonError{e.what()});
  }
}

Result<void> write_manifest(kw_storage::Share& share, const Task& task, std::span<const std::uint8_t> json) {
  const Digest d = blake3::hash(json);
  const std::string name = blake3::to_hex(d) + ".json";
  const std::string path = manifests_folder(task.id) + "/" + name;
  const std::string staged = stage_path(task.id, name);
  // The outer result reports a failed lookup, the inner optional an absent file; only absence
  // leads on to staging.
  auto there = share.digest(path);
  if (!there) return fail(there.error());
  if (*there) {
    if (!blake3::equal(**there, d)) return fail(kw_storage::TransferError::conflict());
    // Stored already. A store that publishes by copy and delete may have been cut off between the two, and
    // nothing else would ever remove that stage.
    if (auto r = share.discard_stage(staged); !r) return fail(r.error());
    return {};
  }
  // The text gets its final name only through publish, so an interruption while staging leaves
  // nothing under a name that promises this digest.
  if (auto r = share.stage(staged, json, d); !r) return fail(r.error());
  if (auto r = share.publish(staged, path, d, std::nullopt); !r) return fail(r.error());
  return {};
}

// Views the characters as bytes without copying them, so the digest covers the text exactly.
Result<void> write_manifest(kw_storage::Share& share, const Task& task, std::string_view json) {
  return write_manifest(share, task,
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

}  // namespace kw_backup::pipeline
