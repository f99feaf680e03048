#include "storage/direct/http/url.hpp"

#include <charconv>
#include <vector>

#include "base/encoding.hpp"
#include "base/utf8.hpp"

namespace kw_storage::direct::http {
namespace {


std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "http" ? 80 : 443; }

std::string_view strip_query(std::string_view s) {
  auto cut = s.find_first_of("?#");
  return cut == std::string_view::npos ? s : s.substr(0, cut);
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  bool trailing = false;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    auto seg = path.substr(i, next - i);
    bool last = next == path.size();
    if (i == 0 && seg.empty()) {  // the leading "/"
    } else if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    i = next + 1;
  }
  std::string r;
  for (auto s : out) {
    r += '/';
    r += s;
  }
  if (trailing || r.empty()) r += '/';
  return r;
}

std::optional<Url> parse_authority_and_path(std::string scheme, std::string_view rest) {
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view{} : strip_query(rest.substr(end));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  Url u;
  u.scheme = std::move(scheme);
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  u.host = lower(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value > 65535) return std::nullopt;
    if (value != default_port(u.scheme)) u.port = static_cast<std::uint16_t>(value);
  }
  u.path = path.empty() ? "/" : remove_dot_segments(path);
  return u;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  auto scheme = lower(text.substr(0, sep));
  if (scheme != "https" && scheme != "http") return std::nullopt;
  return parse_authority_and_path(std::move(scheme), text.substr(sep + 3));
}

std::optional<Url> Url::resolve(std::string_view ref) const {
  // Surrounding white space of an href is not part of the reference.
  while (!ref.empty() && (ref.front() == ' ' || ref.front() == '\t' || ref.front() == '\n' || ref.front() == '\r'))
    ref.remove_prefix(1);
  while (!ref.empty() && (ref.back() == ' ' || ref.back() == '\t' || ref.back() == '\n' || ref.back() == '\r'))
    ref.remove_suffix(1);
  if (auto colon = ref.find(':'); colon != std::string_view::npos && ref.find_first_of("/?#") > colon) {
    auto scheme = lower(ref.substr(0, colon));
    if (ref.substr(colon + 1).starts_with("//")) return parse_authority_and_path(scheme, ref.substr(colon + 3));
    return std::nullopt;  // mailto:, urn: and the like name no folder of ours
  }
  if (ref.starts_with("//")) return parse_authority_and_path(scheme, ref.substr(2));
  Url u = *this;
  auto p = strip_query(ref);
  if (p.empty()) return u;
  if (p.front() == '/') {
    u.path = remove_dot_segments(p);
  } else {
    auto dir = path.substr(0, path.rfind('/') + 1);
    u.path = remove_dot_segments(dir + std::string(p));
  }
  return u;
}

std::string Url::authority() const {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on `":" + std::to_string(…)` in release builds.
  std::string a = host;
  if (port) {
    a += ':';
    a += std::to_string(*port);
  }
  return a;
}

std::string Url::text() const { return scheme + "://" + authority() + path; }

bool Url::same_origin(const Url& o) const {
  return scheme == o.scheme && host == o.host && port.value_or(default_port(scheme)) ==
                                                     o.port.value_or(default_port(o.scheme));
}

std::string encode_segment(std::string_view segment) { return percent_encode(segment, "-._~!$&'()*+,;=:@"); }

std::optional<std::string> decode_utf8(std::string_view text) {
  std::string out = kw_base::encoding::percent_decode(text);
  if (!kw_base::utf8::valid(out)) return std::nullopt;
  return out;
}

}  // namespace kw_storage::direct::http
