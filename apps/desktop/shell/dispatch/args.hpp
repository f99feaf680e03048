#pragma once
// Decoding a command's arguments from the page's JSON object. Every command decodes through these, one argument
// at a time in its table order; the first failure stops it with the shell's own text, which names the key, the
// command and the reason. Rules: a missing key or null is "none" for optional arguments and an error for the
// rest; integers must be integer literals (no fraction, no exponent) within the type's range; enum values are
// their exact names.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/shell/dispatch/channel.hpp"
#include "base/json.hpp"

namespace kw_shell::dispatch {

using Json = kw_base::json::Value;

// A value, or the shell's text for an argument that does not decode.
template <class T>
using Decoded = std::expected<T, std::string>;

// Opens the page channel with this id for the running call; nullptr when the call has none of that id.
using ChannelOpener = std::function<std::shared_ptr<Channel>(std::uint64_t id)>;

class Args {
 public:
  Args(std::string_view command, const Json& object, ChannelOpener channels = {});

  Decoded<std::string> text(std::string_view key) const;
  Decoded<std::optional<std::string>> optional_text(std::string_view key) const;
  Decoded<std::filesystem::path> path(std::string_view key) const;
  Decoded<bool> boolean(std::string_view key) const;
  Decoded<std::optional<bool>> optional_boolean(std::string_view key) const;
  Decoded<std::uint64_t> u64(std::string_view key) const;
  Decoded<std::uint32_t> u32(std::string_view key) const;
  Decoded<std::int64_t> i64(std::string_view key) const;
  Decoded<std::vector<std::string>> texts(std::string_view key) const;
  Decoded<std::vector<std::filesystem::path>> paths(std::string_view key) const;
  Decoded<std::vector<std::uint64_t>> u64s(std::string_view key) const;
  // Any JSON value, null included; only a missing key fails.
  Decoded<Json> value(std::string_view key) const;
  // One of `names`, exactly: the index of the name.
  Decoded<std::size_t> name(std::string_view key, std::span<const std::string_view> names) const;
  // The page's channel object {"__kwChannel": n}.
  Decoded<std::shared_ptr<Channel>> channel(std::string_view key) const;

  // A record through its reader, `read(const Json&) -> std::expected<T, E>` or `std::optional<T>`, where E has
  // a `message` member (kw_base::json::ParseError) or is a string.
  template <class T, class Read>
  Decoded<T> record(std::string_view key, Read&& read) const {
    auto v = required(key);
    if (!v) return std::unexpected(v.error());
    return adapt<T>(key, read(**v));
  }
  template <class T, class Read>
  Decoded<std::optional<T>> optional_record(std::string_view key, Read&& read) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>();
    auto r = adapt<T>(key, read(*v));
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }

  // The text for an argument that did not decode, as every decoder writes it.
  std::string invalid(std::string_view key, std::string_view reason) const;
  const std::string& command() const { return command_; }

 private:
  const Json* find(std::string_view key) const;
  Decoded<const Json*> required(std::string_view key) const;
  template <class T, class R>
  Decoded<T> adapt(std::string_view key, R&& r) const {
    if constexpr (requires { r.has_value(); r.error(); }) {
      if (r) return T(std::move(*r));
      if constexpr (requires { r.error().message; }) return std::unexpected(invalid(key, r.error().message));
      else return std::unexpected(invalid(key, std::string(r.error())));
    } else {
      if (r) return T(std::move(*r));
      return std::unexpected(invalid(key, "the value is not a valid record"));
    }
  }

  std::string command_;
  const Json& object_;
  ChannelOpener channels_;
};

}  // namespace kw_shell::dispatch
