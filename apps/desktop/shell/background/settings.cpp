/*
 * Converts the settings record to and from its JSON file. Reading starts from a record of defaults
 * and overwrites a field for each known key, so the first wrong type abandons the whole record
 * instead of returning a half-filled one. Saving dumps the complete object and replaces the file
 * in one step.
 */
#include "apps/desktop/shell/background/settings.hpp"

#include <algorithm>

#include "apps/desktop/texts/texts.hpp"
#include "base/files.hpp"

namespace background {

namespace js = kw_base::json;

// The key strings must match those in read: a key written here but not handled there is skipped at
// the next start, and its setting falls back to the default.
js::Value Settings::json() const {
  js::Value j = js::Value::object();
  j["language"] = language;
  j["closeMode"] = closeMode;
  j["showTray"] = showTray;
  j["silent"] = silent;
  j["pauseUntil"] = pauseUntil;
  j["chargingOnly"] = chargingOnly;
  j["batterySafe"] = batterySafe;
  j["keepAwake"] = keepAwake;
  j["notifyFailure"] = notifyFailure;
  j["notifySuccess"] = notifySuccess;
  j["notifyStale"] = notifyStale;
  return j;
}

std::expected<Settings, js::ParseError> Settings::read(std::string_view bytes) {
  auto doc = js::parse_strict(bytes);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return js::invalid_type(*doc, "struct Settings");
  Settings s;
  // Strict about type: 1 or "true" is refused rather than converted, and the target field then
  // keeps its value.
  auto flag = [](const js::Value& v, bool& out) -> std::expected<void, js::ParseError> {
    if (!v.is_boolean()) return js::invalid_type(v, "a boolean");
    out = v.get<bool>();
    return {};
  };
  for (const auto& [key, v] : doc->items()) {
    // Starts out as success, so a key that matches no branch passes the check at the end of the
    // loop. Only the boolean branches assign it; the others return their error directly.
    std::expected<void, js::ParseError> r;
    if (key == "language") {
      auto n = js::as_u64(v);
      if (!n) return js::invalid_type(v, "u64");
      s.language = *n;
    } else if (key == "closeMode") {
      if (!v.is_string()) return js::invalid_type(v, "a string");
      s.closeMode = v.get<std::string>();
    } else if (key == "pauseUntil") {
      // Read as signed because -1 is a valid value here, the pause without an end.
      auto n = js::as_i64(v);
      if (!n) return js::invalid_type(v, "i64");
      s.pauseUntil = *n;
    } else if (key == "showTray") { r = flag(v, s.showTray);
    } else if (key == "silent") { r = flag(v, s.silent);
    } else if (key == "chargingOnly") { r = flag(v, s.chargingOnly);
    } else if (key == "batterySafe") { r = flag(v, s.batterySafe);
    } else if (key == "keepAwake") { r = flag(v, s.keepAwake);
    } else if (key == "notifyFailure") { r = flag(v, s.notifyFailure);
    } else if (key == "notifySuccess") { r = flag(v, s.notifySuccess);
    } else if (key == "notifyStale") { r = flag(v, s.notifyStale);
    }
    if (!r) return std::unexpected(r.error());
  }
  return s;
}

std::string Settings::text(std::string_view key) const { return std::string(kw_texts::label(language, key)); }

std::expected<void, std::string_view> Settings::save(const std::filesystem::path& folder) const {
  // Flushed before and after the rename: a power loss must leave the old file or the new one, never an empty
  // one that would stop the next start.
  if (!kw_base::files::write_atomic(folder / kFile, js::dump(json()))) return std::unexpected("preferencesFailed");
  return {};
}

}  // namespace background
