/*
 * Decodes the named arguments of one command from its JSON object into C++ values. A getter looks
 * its key up through `find`, directly or by way of `required`, checks the JSON type, and returns
 * either the value or an error text that names the key and the command. Required getters fail on a
 * missing key, while the optional ones read a missing key and null alike as no value. Nothing is
 * converted between JSON types, so the string "5" is not a number.
 */
#include "apps/desktop/shell/dispatch/args.hpp"

#include <limits>

#include <fmt/format.h>

namespace kw_shell::dispatch {

namespace json = kw_base::json;

namespace {

// Holds only the reason; the getters pass it through `invalid`, which adds the key and the
// command.
std::string type_reason(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json::describe(v), expected);
}

// Integer literals only: nlohmann keeps 1.0 and 1e2 as floating point, so they never pass.
Decoded<std::uint64_t> unsigned_of(const Json& v, std::uint64_t max, std::string_view name) {
  // The parser stores non-negative literals as unsigned, so a parsed integer that is signed here
  // is negative. It gets a value error, since -1 has the right type but lies out of range.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    return std::unexpected(fmt::format("invalid value: {}, expected {}", json::describe(v), name));
  }
  auto u = json::as_u64(v);
  if (!u) return std::unexpected(type_reason(v, name));
  // With the u32 limit, 4294967295 passes and 4294967296 is refused. With the u64 limit this never
  // fires.
  if (*u > max) return std::unexpected(fmt::format("invalid value: {}, expected {}", json::describe(v), name));
  return *u;
}

}  // namespace

Args::Args(std::string_view command, const Json& object, ChannelOpener channels)
    : command_(command), object_(object), channels_(std::move(channels)) {}

// A missing `id` of `relocate` reads: invalid args `id` for command `relocate`: missing required
// key.
std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// Arguments that are not an object behave as if every key were missing. The pointer refers into
// `object_`, so it must not outlive that value.
const Json* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

// A key that is present with null passes here; the typed getters then refuse the null with a type
// error, not as a missing key.
Decoded<const Json*> Args::required(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(invalid(key, "missing required key"));
  return v;
}

Decoded<std::string> Args::text(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(invalid(key, type_reason(**v, "a string")));
  return (*v)->get<std::string>();
}

// Only a missing key or null gives an empty optional. A value of another type is still an error,
// so a mistyped argument is not silently dropped.
Decoded<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid(key, type_reason(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

// Takes the text as it is: whether the path is absolute, exists or is empty is left to the caller.
Decoded<std::filesystem::path> Args::path(std::string_view key) const {
  auto t = text(key);
  if (!t) return std::unexpected(t.error());
  return std::filesystem::path(std::move(*t));
}

Decoded<bool> Args::boolean(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(invalid(key, type_reason(**v, "a boolean")));
  return (*v)->get<bool>();
}

Decoded<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return std::unexpected(invalid(key, type_reason(*v, "a boolean")));
  return std::optional<bool>(v->get<bool>());
}

Decoded<std::uint64_t> Args::u64(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  auto u = unsigned_of(**v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!u) return std::unexpected(invalid(key, u.error()));
  return *u;
}

Decoded<std::uint32_t> Args::u32(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  auto u = unsigned_of(**v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!u) return std::unexpected(invalid(key, u.error()));
  // The cast loses nothing, because `unsigned_of` has already refused values above the u32
  // maximum.
  return static_cast<std::uint32_t>(*u);
}

Decoded<std::int64_t> Args::i64(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  auto i = json::as_i64(**v);
  if (!i) {
    // An unsigned literal above the signed range is a value error, anything else a type error.
    if ((*v)->is_number_unsigned()) return std::unexpected(invalid(key, fmt::format("invalid value: {}, expected i64", json::describe(**v))));
    return std::unexpected(invalid(key, type_reason(**v, "i64")));
  }
  return *i;
}

// One element of the wrong type fails the whole list, and the error names the key but not the
// position. An empty array gives an empty vector.
Decoded<std::vector<std::string>> Args::texts(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return std::unexpected(invalid(key, type_reason(**v, "a sequence")));
  std::vector<std::string> out;
  for (const auto& e : **v) {
    if (!e.is_string()) return std::unexpected(invalid(key, type_reason(e, "a string")));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Decoded<std::vector<std::filesystem::path>> Args::paths(std::string_view key) const {
  auto t = texts(key);
  if (!t) return std::unexpected(t.error());
  return std::vector<std::filesystem::path>(t->begin(), t->end());
}

Decoded<std::vector<std::uint64_t>> Args::u64s(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return std::unexpected(invalid(key, type_reason(**v, "a sequence")));
  std::vector<std::uint64_t> out;
  for (const auto& e : **v) {
    auto u = unsigned_of(e, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!u) return std::unexpected(invalid(key, u.error()));
    out.push_back(*u);
  }
  return out;
}

// Accepts any JSON type, null included, and returns a copy; checking its shape is up to the
// caller.
Decoded<Json> Args::value(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  return **v;
}

// Returns the position in `names`, so the caller's order of names gives the result its meaning:
// with "a", "b" the text "b" gives 1. The match is exact, including case.
Decoded<std::size_t> Args::name(std::string_view key, std::span<const std::string_view> names) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  if (!(*v)->is_string()) return std::unexpected(invalid(key, type_reason(**v, fmt::format("one of {}", expected))));
  const auto& s = (*v)->get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (s == names[i]) return i;
  return std::unexpected(invalid(key, fmt::format("unknown variant {}, expected one of {}", json::dump(**v), expected)));
}

Decoded<std::shared_ptr<Channel>> Args::channel(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  const Json& j = **v;
  // The object must hold this one key and nothing else. `contains` has to come before the lookup,
  // because `[]` on a const object requires the key to exist.
  const Json* id = j.is_object() && j.size() == 1 && j.contains("__kwChannel") ? &j["__kwChannel"] : nullptr;
  auto n = id ? json::as_u64(*id) : std::nullopt;
  if (!n) return std::unexpected(invalid(key, type_reason(j, "a channel")));
  // A missing opener and an id the opener does not know end in the same error, so a returned
  // channel is never null.
  auto ch = channels_ ? channels_(*n) : nullptr;
  if (!ch) return std::unexpected(invalid(key, "the channel is not open"));
  return ch;
}

}  // namespace kw_shell::dispatch
