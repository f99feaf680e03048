/*
 * Parses JSON into a DOM through nlohmann's SAX callbacks, and reads and describes the resulting
 * values. parse_strict drives a StrictBuilder, which keeps one stack frame for each open
 * container: opening pushes a frame, a finished value goes into the top frame, and closing pops
 * the frame and hands its value to the parent. A callback that returns false stops the parse, and
 * the stored reason becomes the ParseError.
 */
#include "base/json.hpp"

#include <set>
#include <vector>

namespace kw_base::json {

namespace {

// Builds the DOM itself so that it can see every key as it arrives.
class StrictBuilder : public nlohmann::json_sax<Value> {
 public:
  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  // The parser reports integers without a minus sign here and negative ones through
  // number_integer.
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  // Integer tokens too large for 64 bits also arrive here as floats, so as_i64 and as_u64 refuse
  // them.
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // The set is per frame, so the same key may appear again in a nested or sibling object. It
    // keeps its own copy, which leaves k free to be moved below.
    if (!f.keys.insert(k).second) return fail("duplicate key \"" + k + "\"");
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail("at " + std::to_string(pos) + ": " + ex.what());
  }

  // Moves the tree out, so it is meant to be called once, after a successful parse.
  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // A container still being filled. For objects, `keys` holds those seen so far and `key` the one
  // whose value comes next; arrays leave both empty.
  struct Frame {
    Value value;
    std::set<std::string> keys;
    std::string key;
  };

  bool fail(std::string why) {
    // The first reason wins, so a later report cannot hide the original cause.
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  bool put(Value v) {
    // With no container open, the value is the whole document.
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_object()) {
      f.value[f.key] = std::move(v);
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }
  bool open(Value v) {
    // Counts open containers only. With a limit of 1, [1] passes and [[1]] is refused, while a
    // bare number needs no frame.
    if (stack_.size() >= max_depth_) return fail("nesting too deep");
    stack_.push_back(Frame{std::move(v), {}, {}});
    return true;
  }
  bool close() {
    // The frame must be popped before put, so that the parent is on top: in {"a":[1]} the finished
    // array is then stored under "a".
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  std::size_t max_depth_;
  std::vector<Frame> stack_;
  Value root_;
  std::string error_;
};

}  // namespace

std::expected<Value, ParseError> parse_strict(std::string_view text, std::size_t max_depth) {
  StrictBuilder b(max_depth);
  bool ok = false;
  try {
    // `true` demands that the text ends after the value; `false` makes comments an error.
    ok = Value::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return std::unexpected(ParseError{ex.what()});
  }
  if (!ok) return std::unexpected(ParseError{b.error().empty() ? "invalid JSON" : b.error()});
  return b.take();
}

std::optional<std::int64_t> as_i64(const Value& v) {
  // is_number_integer is also true for unsigned values, hence the second test.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 gives nullopt.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Only signed values get here. Parsed ones are negative, but a Value built in code may hold a
  // signed 5, which is accepted.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer `" + dump(v) + "`";
    case Value::value_t::number_float: return "floating point `" + dump(v) + "`";
    case Value::value_t::string: return "string " + dump(v);
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

std::unexpected<ParseError> invalid_type(const Value& v, std::string_view expected) {
  return refuse("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// Indent -1 keeps the output on one line, and `false` leaves non-ASCII characters unescaped.
std::string dump(const Value& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace kw_base::json
