// Target addresses: joining a picked folder onto a server address, checking and splitting a stored address, and
// opening the share an address names (every kind but SMB, which the endpoint layer opens itself).
#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <vector>

#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "protocol/paths.hpp"
#include "storage/direct/share_backend.hpp"
#include "storage/server/share_backend.hpp"
#include "storage/share/share.hpp"

namespace kw_storage {

using detail::fail;

namespace {

// Checks and normalises the address of a share and opens the backend its scheme calls for.
// Share::address builds an address from a server and a picked folder; parse takes a stored one
// apart into host, port, path and an https URL, and refuses whatever it would have to guess about.
// remote and browse both start from parse, so neither acts on an unchecked address. Hosts go
// through parse_host, which gives different spellings of one host a single form.
constexpr std::string_view kHex = "0123456789ABCDEF";

// Covers the C0 range, DEL and the C1 range, so text holding U+0085 is refused as well as text
// holding a newline.
bool control(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Every code point of valid UTF-8 text passes `ok`; invalid UTF-8 never does.
template <class Pred>
bool all_code_points(std::string_view s, Pred ok) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    // U8_NEXT moves i forward itself and yields a negative value for ill-formed bytes. Empty text
    // passes, so callers that need content must test for it separately.
    if (c < 0 || !ok(c)) return false;
  }
  return true;
}

std::string percent_encode(std::string_view s, std::string_view also) {
  std::string out;
  for (unsigned char c : s) {
    // Works on bytes, so a character outside ASCII becomes several escapes: "é" gives "%C3%A9". A
    // "%" is kept unless it is listed in `also`, which decides whether existing escapes survive or
    // are escaped again.
    if (c <= 0x20 || c >= 0x7F || also.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    // There is always at least one part, and empty parts are kept: "a..b" gives "a", "" and "b".
    // The parts are views, so the text must outlive them.
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// ---- Hosts, as a browser's URL parser reads them for https ----

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& p) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (p[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && p[j] == 0) ++j;
    // Starting from a length of 1 leaves a lone zero piece written out, and the strict comparison
    // keeps the earlier of two equal runs.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // After a piece its own ":" is already written, so one more completes the "::". For
      // 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5, the loop continues at piece 7, and
      // the result is "[2001:db8::1]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, p[i], 16);
    out.append(buf, r.ptr);
    if (i < 7) out += ':';
  }
  return out + "]";
}

std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" counts as zero; a plain "0" also gets here, through the octal branch with its only
  // digit removed.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = kw_base::encoding::hex_value(c);
    // A digit outside the base fails the whole number, so "08" is refused and not read as decimal
    // 8.
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // The value is held just above 32 bits, so the next multiplication cannot overflow however
    // many digits follow.
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // saturate: only "too large" matters from here
  }
  return v;
}

bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    // One trailing dot is allowed, so "10.0.0.1." is still judged by its "1".
    parts.pop_back();
  }
  auto last = parts.back();
  // Plain digits count even when they are no valid number: a host ending in ".09" must go to
  // parse_ipv4 and fail there, not pass as a domain name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes that the others leave: with two numbers it may go up to
  // 2^24 - 1, with four only up to 255.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
         "." + std::to_string(v & 255);
}

const UIDNA* idna() {
  // Opened once, on first use, and kept for the life of the process. A failure is kept too, and
  // from then on every host outside brackets is refused.
  static const UIDNA* instance = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
    return U_SUCCESS(err) ? u : nullptr;
  }();
  return instance;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* u = idna();
  if (u == nullptr) return std::nullopt;
  // A result that does not fit makes ICU report an overflow error, which is refused below like any
  // other failure.
  std::string out(domain.size() * 4 + 64, '\0');
  UErrorCode err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(u, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &err);
  // Hyphen placement and DNS lengths are not checked by URL parsers.
  constexpr uint32_t kLenient = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(err) || (info.errors & ~kLenient) != 0 || n <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '[') {
    if (raw.size() < 3 || raw.back() != ']') return std::nullopt;
    std::string inner(raw.substr(1, raw.size() - 2));
    std::array<std::uint8_t, 16> bin{};
    if (inet_pton(AF_INET6, inner.c_str(), bin.data()) != 1) return std::nullopt;
    std::array<std::uint16_t, 8> pieces{};
    // inet_pton writes the bytes in network order, so each pair is joined with the high byte
    // first.
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(bin[2 * i] << 8 | bin[2 * i + 1]);
    return serialize_ipv6(pieces);
  }
  // Escapes are decoded before the IDNA step, so an escaped and a plainly written name end up as
  // the same host.
  auto ascii = domain_to_ascii(kw_base::encoding::percent_decode(raw));
  if (!ascii || ascii->empty()) return std::nullopt;
  // Checked after the conversion, because decoding or mapping can bring out a delimiter that was
  // not visible in the raw text.
  for (unsigned char c : *ascii) {
    if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) !=
                                        std::string_view::npos)
      return std::nullopt;
  }
  // A host that ends in a number must be a valid IPv4 address; there is no falling back to a name.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

Result<std::string> Share::address(std::string_view unc, std::string_view folder) {
  const bool smb_form = unc.starts_with("//");
  std::string_view host;
  if (smb_form) {
    host = unc.substr(2);
  } else if (auto at = unc.find("://"); at != std::string_view::npos) {
    host = unc.substr(at + 3);
  } else {
    return fail(TransferError::invalid());
  }
  // A guided address is a bare server: no port, no user information, no path.
  const bool host_ok = !host.empty() && host != "." && host != ".." &&
                       host.find_first_of("#%/:?@\\") == std::string_view::npos &&
                       all_code_points(host, [](UChar32 c) { return !control(c) && !u_isUWhiteSpace(c); });
  if (!host_ok) return fail(TransferError::invalid());
  if (folder.empty()) return std::string(unc);
  if (!kw_protocol::valid_relative(folder)) return fail(TransferError::invalid());
  // SMB paths are stored readable; URLs carry their folder percent-encoded (slashes kept).
  return std::string(unc) + "/" + (smb_form ? std::string(folder) : percent_encode(folder, "#%@"));
}

Result<Share::Parsed> Share::parse(std::string_view address, std::uint16_t port, std::string_view user,
                                   std::string_view password) {
  auto at = address.find("://");
  if (at == std::string_view::npos) return fail(TransferError::invalid());
  Parsed out;
  out.scheme = std::string(address.substr(0, at));
  const std::string_view rest = address.substr(at + 3);
  const std::string decoded = kw_base::encoding::percent_decode(rest);
  if (!kw_base::utf8::valid(decoded)) return fail(TransferError::invalid());
  // Looks at the raw text, so "%23" in a folder name is accepted while a bare "#" is not.
  if (rest.find_first_of("#?@\\") != std::string_view::npos || rest.starts_with('/')) {
    return fail(TransferError::invalid());
  }
  if (!all_code_points(decoded, [](UChar32 c) { return !control(c); })) return fail(TransferError::invalid());
  // Splits the decoded text, so "%2e%2e" is refused just like "..".
  for (auto segment : split(decoded, '/'))
    if (segment == "." || segment == "..") return fail(TransferError::invalid());
  // White space around the address would be dropped by a URL parser and change what is reached: refused.
  if (rest.ends_with(' ')) return fail(TransferError::invalid());

  auto printable = [](std::string_view s) { return all_code_points(s, [](UChar32 c) { return !control(c); }); };
  // An empty user is blank too. Invalid UTF-8 makes this false, but printable then refuses it.
  const bool blank_user = all_code_points(user, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
  if (port == 0 || password.empty() || blank_user || !printable(user) || !printable(password)) {
    return fail(TransferError::invalid());
  }

  // https:// followed by the rest as stored: authority up to the first "/", then the path.
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  std::string_view host = authority, written_port;
  if (authority.starts_with('[')) {
    // The port is looked for only after the closing bracket, since the colons inside belong to the
    // address.
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(TransferError::invalid());
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return fail(TransferError::invalid());
    if (!after.empty()) written_port = after.substr(1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    written_port = authority.substr(colon + 1);
  }
  auto parsed_host = parse_host(host);
  if (!parsed_host) return fail(TransferError::invalid());
  // A colon with nothing after it counts as no port.
  if (!written_port.empty()) {
    if (written_port.find_first_not_of("0123456789") != std::string_view::npos) return fail(TransferError::invalid());
    // Leading zeros are dropped but one digit stays: "08443" becomes "8443" and "000" becomes "0",
    // which then fails because port is never 0 here.
    auto digits = written_port.substr(std::min(written_port.find_first_not_of('0'), written_port.size() - 1));
    unsigned value = 0;
    if (digits.size() > 5) return fail(TransferError::invalid());
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (value > 65535) return fail(TransferError::invalid());
    // 443 is https's own port: written, it names no port, so it never disagrees with the setting.
    if (value != 443 && value != port) return fail(TransferError::invalid());
  }
  out.host = std::move(*parsed_host);
  out.port = port;
  // The "%" is not listed, so escapes already in the stored path stay as they are and are not
  // encoded twice.
  out.path = percent_encode(path, "\"#<>?`{}");
  out.url = "https://" + out.host + (port == 443 ? std::string() : ":" + std::to_string(port)) + out.path;
  return out;
}

Result<Share> Share::remote(std::string_view address, std::uint16_t port, std::string_view user,
                            std::string password) {
  auto parsed = parse(address, port, user, password);
  if (!parsed) return fail(parsed.error());
  const std::string& scheme = parsed->scheme;
  if (scheme == "s3" || scheme == "webdav" || scheme == "ftp" || scheme == "sftp" || scheme == "ftps") {
    std::string folder = kw_base::encoding::percent_decode(parsed->path);
    if (!kw_base::utf8::valid(folder)) return fail(TransferError::remote());
    auto first = folder.find_first_not_of('/');
    // Outer slashes are cut off, so "/photos/2024/" becomes "photos/2024" and a path of slashes
    // alone becomes the empty folder.
    folder = first == std::string::npos ? std::string() : folder.substr(first, folder.find_last_not_of('/') - first + 1);
    if (!folder.empty() && !kw_protocol::valid_relative(folder)) return fail(TransferError::invalid());
    if (scheme == "s3" || scheme == "webdav") {
      auto http = direct::http::Http::make(scheme, parsed->url, folder, user, password);
      if (!http) return fail(http.error());
      auto d = std::make_unique<direct::Direct>(std::move(*http));
      return Share(std::make_unique<direct::DirectBackend>(std::move(d)));
    }
    std::string host = parsed->host;
    // The brackets belong to URL syntax; the file protocols get the bare address, "::1" and not
    // "[::1]".
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    auto files = direct::files::Files::open({scheme, host, port}, folder, user, std::move(password));
    if (!files) return fail(files.error());
    auto d = std::make_unique<direct::Direct>(std::move(*files));
    return Share(std::make_unique<direct::DirectBackend>(std::move(d)));
  }
  if (scheme == "https") {
    // A device server has no folder in its address. The user is passed on as the device name and
    // the password as its token, which must have at least 32 bytes.
    if (parsed->path != "/" || password.size() < 32) return fail(TransferError::invalid());
    auto client = https::client();
    if (!client) return fail(client.error());
    std::string url = parsed->url.substr(0, parsed->url.size() - 1) + "/v1";
    return Share(std::make_unique<server::ServerBackend>(std::make_unique<server::Server>(
        std::move(url), std::string(user), std::move(password), std::move(*client))));
  }
  return fail(TransferError::invalid());
}

Result<std::vector<std::string>> Share::browse(std::string_view address, std::uint16_t port, std::string_view user,
                                               std::string password, const std::optional<std::string>& create) {
  // A new folder must be a single name: "a/b" is refused before anything is opened.
  if (create && (!kw_protocol::valid_relative(*create) || create->find('/') != std::string::npos)) {
    return fail(TransferError::invalid());
  }
  auto parsed = parse(address, port, user, password);
  if (!parsed) return fail(parsed.error());
  // An address without any path also has "/" here, because parse fills it in.
  if (parsed->scheme == "s3" && parsed->path == "/") {
    // No bucket: the account's buckets are the folders to pick from; none can be made here.
    if (create) return fail(TransferError::invalid());
    return direct::http::buckets(parsed->url, user, password);
  }
  auto share = remote(address, port, user, std::move(password));
  if (!share) return fail(share.error());
  if (!share->backend_) return fail(TransferError::remote());
  // The share lives only for this call. Whether `create` is possible is up to the backend; a
  // device server refuses it with Invalid.
  return share->backend_->folders(create);
}

}  // namespace kw_storage
