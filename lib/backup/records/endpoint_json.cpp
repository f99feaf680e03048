// Reading an endpoint back from the interface (the only record that travels in that direction).
#include <array>
#include <limits>

#include "backup/records/records.hpp"

namespace kw_backup {

namespace js = kw_base::json;

std::expected<Endpoint, js::ParseError> read_endpoint(const js::Value& v) {
  static constexpr std::array<const char*, 4> keys = {"name", "unc", "port", "username"};
  // Points into `v` for both accepted forms, so the type checks below are shared and `v` must
  // outlive the loop.
  std::array<const js::Value*, 4> at{};
  if (v.is_array()) {
    if (v.size() != keys.size()) {
      return js::refuse("invalid length " + std::to_string(v.size()) + ", expected struct Endpoint with 4 elements");
    }
    for (std::size_t i = 0; i < keys.size(); ++i) at[i] = &v[i];
  } else if (v.is_object()) {
    // Keys are looked up in declared order, so with several missing the first of them is the one
    // named.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = v.find(keys[i]);
      if (it == v.end()) return js::refuse(std::string("missing field `") + keys[i] + "`");
      at[i] = &*it;
    }
  } else {
    return js::invalid_type(v, "struct Endpoint");
  }
  Endpoint e;
  // Slots follow the order of `keys`. The null stands for the port, which the loop handles before
  // it would dereference a slot.
  std::string* texts[] = {&e.name, &e.unc, nullptr, &e.username};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i == 2) {
      if (!at[i]->is_number_integer()) return js::invalid_type(*at[i], "u16");
      auto port = js::as_u64(*at[i]);
      // The range is checked before the cast: 65535 passes, while 65536 would otherwise wrap to 0.
      if (!port || *port > std::numeric_limits<std::uint16_t>::max()) {
        return js::refuse("invalid value: " + js::describe(*at[i]) + ", expected u16");
      }
      e.port = static_cast<std::uint16_t>(*port);
      continue;
    }
    if (!at[i]->is_string()) return js::invalid_type(*at[i], "a string");
    *texts[i] = at[i]->get<std::string>();
  }
  return e;
}

}  // namespace kw_backup
