// The JSON form of a schedule. Error texts follow the wording the interface already shows for refused
// arguments ("missing field `time`", "unknown variant `yearly`, ...").
#include <algorithm>
#include <array>
#include <limits>

#include "backup/schedule/schedule.hpp"

namespace kw_backup::schedule {

namespace js = kw_base::json;

namespace {

using Error = js::ParseError;
template <class T>
using Read = std::expected<T, Error>;

// The fields of one variant, from the rest of the tagged object or from the array after its tag.
class Fields {
 public:
  Fields(const js::Value& doc, std::string_view variant, std::size_t count)
      : doc_(doc), variant_(variant), count_(count) {}

  Read<const js::Value*> get(std::size_t index, const char* key) const {
    if (doc_.is_object()) {
      auto it = doc_.find(key);
      if (it == doc_.end()) return js::refuse(std::string("missing field `") + key + "`");
      return &*it;
    }
    if (index + 1 >= doc_.size()) return js::refuse(short_array());
    return &doc_[index + 1];
  }

  // An array carries exactly the variant's fields after its tag.
  Read<void> complete() const {
    if (!doc_.is_array()) return {};
    const std::size_t given = doc_.size() - 1;
    if (given < count_) return js::refuse(short_array());
    if (given > count_) {
      return js::refuse("invalid length " + std::to_string(given) + ", expected " + std::to_string(count_) +
                    " elements in sequence");
    }
    return {};
  }

 private:
  std::string short_array() const {
    return "invalid length " + std::to_string(doc_.size() - 1) + ", expected struct variant Schedule::" +
           std::string(variant_) + " with " + std::to_string(count_) + " elements";
  }

  const js::Value& doc_;
  std::string_view variant_;
  std::size_t count_;
};

template <class N>
Read<N> integer(const js::Value& v, std::string_view type) {
  if (!v.is_number_integer()) return js::invalid_type(v, type);
  auto u = js::as_u64(v);
  if (!u || *u > std::numeric_limits<N>::max()) {
    return js::refuse("invalid value: " + js::describe(v) + ", expected " + std::string(type));
  }
  return static_cast<N>(*u);
}

Read<std::string> time_text(const js::Value& v) {
  if (!v.is_string()) return js::invalid_type(v, "a string");
  return v.get<std::string>();
}

Read<Unit> unit(const js::Value& v) {
  if (!v.is_string()) return js::invalid_type(v, "variant identifier");
  const auto& s = v.get_ref<const std::string&>();
  if (s == "minutes") return Unit::Minutes;
  if (s == "hours") return Unit::Hours;
  return js::refuse("unknown variant `" + s + "`, expected `minutes` or `hours`");
}

Read<std::vector<std::uint8_t>> days(const js::Value& v) {
  if (!v.is_array()) return js::invalid_type(v, "a sequence");
  std::vector<std::uint8_t> out;
  for (const auto& e : v) {
    auto d = integer<std::uint8_t>(e, "u8");
    if (!d) return std::unexpected(d.error());
    out.push_back(*d);
  }
  return out;
}

template <class F>
auto field(const Fields& f, std::size_t index, const char* key, F read) -> decltype(read(std::declval<const js::Value&>())) {
  auto v = f.get(index, key);
  if (!v) return std::unexpected(v.error());
  return read(**v);
}

// Reads the fields in order: the first failure in field order is the one reported.
Read<Schedule> variant(const js::Value& doc, const std::string& tag) {
  if (tag == "manual") {
    if (auto ok = Fields(doc, "Manual", 0).complete(); !ok) return std::unexpected(ok.error());
    return Manual{};
  }
  if (tag == "interval") {
    Fields f(doc, "Interval", 2);
    auto iv = field(f, 0, "interval", [](const js::Value& v) { return integer<std::uint16_t>(v, "u16"); });
    if (!iv) return std::unexpected(iv.error());
    auto un = field(f, 1, "unit", unit);
    if (!un) return std::unexpected(un.error());
    if (auto ok = f.complete(); !ok) return std::unexpected(ok.error());
    return Interval{*iv, *un};
  }
  const std::string_view name = tag == "daily" ? "Daily" : tag == "weekly" ? "Weekly" : "Monthly";
  Fields f(doc, name, tag == "daily" ? 1 : 2);
  auto time = field(f, 0, "time", time_text);
  if (!time) return std::unexpected(time.error());
  if (tag == "daily") {
    if (auto ok = f.complete(); !ok) return std::unexpected(ok.error());
    return Daily{std::move(*time)};
  }
  if (tag == "weekly") {
    auto ds = field(f, 1, "days", days);
    if (!ds) return std::unexpected(ds.error());
    if (auto ok = f.complete(); !ok) return std::unexpected(ok.error());
    return Weekly{std::move(*time), std::move(*ds)};
  }
  auto md = field(f, 1, "monthDay", [](const js::Value& v) { return integer<std::uint8_t>(v, "u8"); });
  if (!md) return std::unexpected(md.error());
  if (auto ok = f.complete(); !ok) return std::unexpected(ok.error());
  return Monthly{std::move(*time), *md};
}

constexpr std::array<std::string_view, 5> tags = {"manual", "interval", "daily", "weekly", "monthly"};

}  // namespace

void to_json(js::Value& j, const Schedule& s) {
  j = js::Value::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Manual>) {
          j["frequency"] = "manual";
        } else if constexpr (std::is_same_v<T, Interval>) {
          j["frequency"] = "interval";
          j["interval"] = v.interval;
          j["unit"] = name(v.unit);
        } else if constexpr (std::is_same_v<T, Daily>) {
          j["frequency"] = "daily";
          j["time"] = v.time;
        } else if constexpr (std::is_same_v<T, Weekly>) {
          j["frequency"] = "weekly";
          j["time"] = v.time;
          j["days"] = v.days;
        } else {
          j["frequency"] = "monthly";
          j["time"] = v.time;
          j["monthDay"] = v.month_day;
        }
      },
      s.value);
}

std::string text(const Schedule& s) { return js::dump(js::Value(s)); }

std::expected<Schedule, js::ParseError> read(const js::Value& doc) {
  const js::Value* tag = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("frequency");
    if (it == doc.end()) return js::refuse("missing field `frequency`");
    tag = &*it;
  } else if (doc.is_array()) {
    if (doc.empty()) return js::refuse("missing field `frequency`");
    tag = &doc[0];
  } else {
    return js::invalid_type(doc, "internally tagged enum Schedule");
  }
  if (!tag->is_string()) return js::invalid_type(*tag, "variant identifier");
  const auto& t = tag->get_ref<const std::string&>();
  if (std::find(tags.begin(), tags.end(), t) == tags.end()) {
    return js::refuse("unknown variant `" + t + "`, expected one of `manual`, `interval`, `daily`, `weekly`, `monthly`");
  }
  return variant(doc, t);
}

std::expected<Schedule, js::ParseError> parse(std::string_view text) {
  auto v = js::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  return read(*v);
}

}  // namespace kw_backup::schedule
