#pragma once
// The small part of URL handling the HTTP targets need: absolute http(s) URLs, resolving the hrefs of a WebDAV
// listing against the folder's URL, and percent-encoding of path pieces.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.hpp"

namespace kw_storage::direct::http {

struct Url {
  std::string scheme;                 // lower case: "https" or "http"
  std::string host;                   // lower case; an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string path = "/";             // percent-encoded as received, always beginning with "/"

  // scheme://host[:port][/path][?query][#fragment]; query and fragment are dropped. No user information.
  static std::optional<Url> parse(std::string_view text);
  // A reference as found in an href: absolute, scheme-relative ("//host/x"), absolute-path or relative,
  // with dot segments removed.
  std::optional<Url> resolve(std::string_view reference) const;

  // host, plus ":port" when the port is not the scheme's default: the Host header's value.
  std::string authority() const;
  std::string text() const;
  bool same_origin(const Url& other) const;
};

// Letters, digits and `keep` pass, every other byte becomes %XX.
using kw_base::encoding::percent_encode;

// Percent-encodes one path segment: everything outside RFC 3986's pchar set (unreserved, sub-delims, ":", "@")
// becomes %XX, so "/", "?", "#", "%" and spaces never leak into the URL's structure.
std::string encode_segment(std::string_view segment);

// Decodes %XX sequences (a "%" not followed by two hex digits stays as it is); nullopt when the result is not
// valid UTF-8.
std::optional<std::string> decode_utf8(std::string_view text);

}  // namespace kw_storage::direct::http
