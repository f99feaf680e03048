#pragma once
// JSON reading for records whose format refuses what a lenient parser accepts: duplicate keys, trailing data,
// excessive nesting. Numbers keep the form they were written in (integer, unsigned, float) so that readers can
// refuse 1.0 or 1e3 where an integer is required.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kw_base::json {

using Value = nlohmann::ordered_json;

struct ParseError {
  std::string message;
};

// Parses one JSON text. Refuses duplicate keys in any object, trailing non-space data, invalid UTF-8 and nesting
// deeper than max_depth.
std::expected<Value, ParseError> parse_strict(std::string_view text, std::size_t max_depth = 64);

// Integer accessors that accept only integer tokens (never floats, bools or strings).
std::optional<std::int64_t> as_i64(const Value& v);
std::optional<std::uint64_t> as_u64(const Value& v);

// How a reader's error message names a value it did not expect: `integer `5``, `string "x"`, `map`, ...
std::string describe(const Value& v);

// Failures of the record readers built on parse_strict.
inline std::unexpected<ParseError> refuse(std::string message) { return std::unexpected(ParseError{std::move(message)}); }
// "invalid type: integer `5`, expected a string"
std::unexpected<ParseError> invalid_type(const Value& v, std::string_view expected);

// Serialises compactly, keeping key order; invalid UTF-8 inside strings is replaced rather than thrown on.
std::string dump(const Value& v);

}  // namespace kw_base::json
