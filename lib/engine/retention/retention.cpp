/*
 * Turns a retention policy into its JSON text and back. Writing goes from `text` through the
 * nested `to_json` overloads to the `name` functions; reading goes from `parse` through `read` to
 * one reader per part, and the first error ends it. Both directions use the same `name` functions,
 * so each spelling is defined once. `members` reduces the object and array forms to two pointers
 * before a value is decoded.
 */
#include "engine/retention/retention.hpp"

#include <array>

namespace kw_engine::retention {

namespace js = kw_base::json;

namespace {

using Error = js::ParseError;
template <class T>
using Read = std::expected<T, Error>;

// The two members of a closed record: an object holding no other key, or an array of exactly two elements.
// A member not given is null.
Read<std::array<const js::Value*, 2>> members(const js::Value& v, const char* first, const char* second,
                                              std::string_view what) {
  // The pointers refer into `v`, so they are valid only as long as it is. A null pointer means the
  // key is absent; a key given as JSON null yields a pointer to that null value, and
  // `read_on_delete` treats the two differently.
  std::array<const js::Value*, 2> out{nullptr, nullptr};
  if (v.is_array()) {
    if (v.size() != 2) {
      return js::refuse("invalid length " + std::to_string(v.size()) + ", expected " + std::string(what) +
                    " with 2 elements");
    }
    return std::array<const js::Value*, 2>{&v[0], &v[1]};
  }
  if (!v.is_object()) return js::invalid_type(v, what);
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == first) {
      out[0] = &it.value();
    } else if (it.key() == second) {
      out[1] = &it.value();
    } else {
      return js::refuse("unknown field `" + it.key() + "`, expected `" + first + "` or `" + second + "`");
    }
  }
  return out;
}

template <class E, std::size_t N>
Read<E> variant_name(const js::Value& v, const std::array<E, N>& values, std::string_view expected) {
  if (!v.is_string()) return js::invalid_type(v, "variant identifier");
  const auto& s = v.get_ref<const std::string&>();
  // The match is exact and case-sensitive: `lastTen` is found, `LastTen` is refused. `expected` is
  // only message text and has to be kept in step with `values` by hand.
  for (E e : values) {
    if (name(e) == s) return e;
  }
  return js::refuse("unknown variant `" + s + "`, expected " + std::string(expected));
}

std::unexpected<Error> missing(const char* key) { return js::refuse(std::string("missing field `") + key + "`"); }

}  // namespace

std::string_view name(OnChange c) noexcept {
  switch (c) {
    case OnChange::All: return "all";
    case OnChange::LastTen: return "lastTen";
    case OnChange::LastThirtyDays: return "lastThirtyDays";
    case OnChange::LatestOnly: return "latestOnly";
  }
  return "all";
}

std::string_view name(DeleteScope s) noexcept {
  return s == DeleteScope::CurrentOnly ? "currentOnly" : "currentAndHistory";
}

std::string_view name(OnDelete::When w) noexcept {
  switch (w) {
    case OnDelete::When::Keep: return "keep";
    case OnDelete::When::AfterThirtyDays: return "afterThirtyDays";
    case OnDelete::When::NextBackup: return "nextBackup";
  }
  return "keep";
}

void to_json(js::Value& j, OnChange c) { j = name(c); }
void to_json(js::Value& j, DeleteScope s) { j = name(s); }

// The scope key is left out for keep, and `when` is set before `scope`, the order the fixed text
// has.
void to_json(js::Value& j, const OnDelete& d) {
  j = js::Value::object();
  j["when"] = name(d.when());
  if (auto s = d.scope()) j["scope"] = name(*s);
}

void to_json(js::Value& j, const Retention& r) {
  j = js::Value::object();
  j["on_delete"] = r.on_delete;
  j["on_change"] = r.on_change;
}

std::string text(const Retention& r) { return js::dump(js::Value(r)); }

std::expected<OnChange, js::ParseError> read_on_change(const js::Value& v) {
  // Has to list every enumerator: one left out could still be written by `name` but would be
  // refused here.
  static constexpr std::array all = {OnChange::All, OnChange::LastTen, OnChange::LastThirtyDays, OnChange::LatestOnly};
  return variant_name(v, all, "one of `all`, `lastTen`, `lastThirtyDays`, `latestOnly`");
}

std::expected<DeleteScope, js::ParseError> read_scope(const js::Value& v) {
  static constexpr std::array all = {DeleteScope::CurrentOnly, DeleteScope::CurrentAndHistory};
  return variant_name(v, all, "`currentOnly` or `currentAndHistory`");
}

std::expected<OnDelete, js::ParseError> read_on_delete(const js::Value& v) {
  static constexpr std::array all = {OnDelete::When::Keep, OnDelete::When::AfterThirtyDays, OnDelete::When::NextBackup};
  auto m = members(v, "when", "scope", "adjacently tagged enum OnDelete");
  if (!m) return std::unexpected(m.error());
  auto [when_v, scope_v] = *m;
  if (when_v == nullptr) return missing("when");
  auto when = variant_name(*when_v, all, "one of `keep`, `afterThirtyDays`, `nextBackup`");
  if (!when) return std::unexpected(when.error());
  if (*when == OnDelete::When::Keep) {
    // The array form needs two elements, so `["keep",null]` has to pass; a JSON null scope is
    // accepted and dropped. `["keep","currentOnly"]` is refused, as keep carries no scope.
    if (scope_v != nullptr && !scope_v->is_null()) return js::invalid_type(*scope_v, "unit variant OnDelete::Keep");
    return OnDelete::keep();
  }
  if (scope_v == nullptr) return missing("scope");
  // A JSON null gets past the check above, since its pointer is not null, and is refused here as
  // not being a string.
  auto scope = read_scope(*scope_v);
  if (!scope) return std::unexpected(scope.error());
  return *when == OnDelete::When::NextBackup ? OnDelete::next_backup(*scope) : OnDelete::after_thirty_days(*scope);
}

std::expected<Retention, js::ParseError> read(const js::Value& v) {
  auto m = members(v, "on_delete", "on_change", "struct Retention");
  if (!m) return std::unexpected(m.error());
  auto [del_v, change_v] = *m;
  // Both keys are checked before either value is decoded, so `{"on_change":"x"}` reports the
  // missing `on_delete`, not the bad variant.
  if (del_v == nullptr) return missing("on_delete");
  if (change_v == nullptr) return missing("on_change");
  auto del = read_on_delete(*del_v);
  if (!del) return std::unexpected(del.error());
  auto change = read_on_change(*change_v);
  if (!change) return std::unexpected(change.error());
  return Retention{*del, *change};
}

std::expected<Retention, js::ParseError> parse(std::string_view text) {
  auto v = js::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  return read(*v);
}

}  // namespace kw_engine::retention
