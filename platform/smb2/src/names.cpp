// Errors, user names, UNC paths and the one-call login.
#include <fmt/format.h>

#include <algorithm>

#include "platform/smb2/src/crypto.hpp"
#include "platform/smb2/src/state.hpp"

namespace kw_platform::smb2 {
namespace {

// Turns failures into readable text, splits typed user names and UNC paths into their parts, and
// opens and closes a logged-in share. The status table feeds the lookup that error messages use,
// with the hex value as the fallback for codes it lacks. The parsers do no network work and report
// bad input as ErrorKind::Invalid. Login connects, authenticates and connects the tree in that
// order, then hands the live connection to the returned Client; closing that Client releases the
// tree first and the session after it.
struct Named {
  std::uint32_t status;
  std::string_view name;
};
// Searched from top to bottom, so the order carries no meaning as long as each code appears once.
constexpr Named kStatuses[] = {
    {STATUS_SUCCESS, "STATUS_SUCCESS"},
    {STATUS_PENDING, "STATUS_PENDING"},
    {STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW"},
    {STATUS_NO_MORE_FILES, "STATUS_NO_MORE_FILES"},
    {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
    {STATUS_NO_SUCH_FILE, "STATUS_NO_SUCH_FILE"},
    {STATUS_END_OF_FILE, "STATUS_END_OF_FILE"},
    {STATUS_MORE_PROCESSING_REQUIRED, "STATUS_MORE_PROCESSING_REQUIRED"},
    {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED"},
    {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
    {STATUS_OBJECT_NAME_INVALID, "STATUS_OBJECT_NAME_INVALID"},
    {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND"},
    {STATUS_OBJECT_NAME_COLLISION, "STATUS_OBJECT_NAME_COLLISION"},
    {STATUS_OBJECT_PATH_INVALID, "STATUS_OBJECT_PATH_INVALID"},
    {STATUS_OBJECT_PATH_NOT_FOUND, "STATUS_OBJECT_PATH_NOT_FOUND"},
    {STATUS_OBJECT_PATH_SYNTAX_BAD, "STATUS_OBJECT_PATH_SYNTAX_BAD"},
    {STATUS_SHARING_VIOLATION, "STATUS_SHARING_VIOLATION"},
    {STATUS_DELETE_PENDING, "STATUS_DELETE_PENDING"},
    {STATUS_PRIVILEGE_NOT_HELD, "STATUS_PRIVILEGE_NOT_HELD"},
    {STATUS_LOGON_FAILURE, "STATUS_LOGON_FAILURE"},
    {STATUS_ACCOUNT_RESTRICTION, "STATUS_ACCOUNT_RESTRICTION"},
    {STATUS_PASSWORD_EXPIRED, "STATUS_PASSWORD_EXPIRED"},
    {STATUS_ACCOUNT_DISABLED, "STATUS_ACCOUNT_DISABLED"},
    {STATUS_DISK_FULL, "STATUS_DISK_FULL"},
    {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
    {STATUS_FILE_IS_A_DIRECTORY, "STATUS_FILE_IS_A_DIRECTORY"},
    {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
    {STATUS_NETWORK_NAME_DELETED, "STATUS_NETWORK_NAME_DELETED"},
    {STATUS_NETWORK_ACCESS_DENIED, "STATUS_NETWORK_ACCESS_DENIED"},
    {STATUS_BAD_NETWORK_NAME, "STATUS_BAD_NETWORK_NAME"},
    {STATUS_DIRECTORY_NOT_EMPTY, "STATUS_DIRECTORY_NOT_EMPTY"},
    {STATUS_NOT_A_DIRECTORY, "STATUS_NOT_A_DIRECTORY"},
    {STATUS_CANCELLED, "STATUS_CANCELLED"},
    {STATUS_FILE_CLOSED, "STATUS_FILE_CLOSED"},
    {STATUS_USER_SESSION_DELETED, "STATUS_USER_SESSION_DELETED"},
    {STATUS_PATH_NOT_COVERED, "STATUS_PATH_NOT_COVERED"},
    {STATUS_NETWORK_SESSION_EXPIRED, "STATUS_NETWORK_SESSION_EXPIRED"},
    {STATUS_FILE_NOT_AVAILABLE, "STATUS_FILE_NOT_AVAILABLE"},
};

// There is no default label, so a compiler's switch warning can point at a new kind without text;
// the return after the switch covers values outside the enumerators.
std::string_view kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::Status: return "status";
    case ErrorKind::Connect: return "cannot connect";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Closed: return "connection closed";
    case ErrorKind::Malformed: return "malformed reply";
    case ErrorKind::Signature: return "signature check failed";
    case ErrorKind::Auth: return "authentication failed";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::Invalid: return "invalid request";
    case ErrorKind::Crypto: return "crypto failure";
    case ErrorKind::Aborted: return "stopped";
  }
  return "error";
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there, count
// as below 0x20 and get accented names refused.
bool bad_char(char c) { return c == '\0' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

}  // namespace

std::string Error::message() const {
  if (kind == ErrorKind::Status) {
    auto n = status_name(status);
    // The width of 10 includes the 0x prefix, so 0x103 prints as 0x00000103.
    std::string s = n.empty() ? fmt::format("NT status {:#010x}", status) : fmt::format("{} ({:#010x})", n, status);
    return detail.empty() ? s : fmt::format("{} in {}", s, detail);
  }
  return detail.empty() ? std::string(kind_name(kind)) : fmt::format("{}: {}", kind_name(kind), detail);
}

// The kind must match as well, so a timeout or parse error whose status field happens to hold the
// same number is not mistaken for a server status.
bool is_status(const Error& e, std::uint32_t status) noexcept {
  return e.kind == ErrorKind::Status && e.status == status;
}

// The returned view points at a string literal and stays valid for the whole run; an unknown code
// gives an empty view.
std::string_view status_name(std::uint32_t status) noexcept {
  for (auto& n : kStatuses)
    if (n.status == status) return n.name;
  return {};
}

std::int64_t unix_seconds(FileTime t) noexcept {
  // Zero stands for "no time" and stays zero; the formula would turn it into a date in 1601.
  if (t == 0) return 0;
  // Converts 100 ns ticks since 1601 to seconds since 1970: 116444736010000000 / 10000000 =
  // 11644473601, minus 11644473600 gives 1. Fractions of a second are dropped, and times before
  // 1970 come out negative.
  return static_cast<std::int64_t>(t / 10'000'000) - 11'644'473'600LL;
}

Result<UserName> parse_user(std::string_view typed) {
  if (std::ranges::any_of(typed, bad_char)) return fail(ErrorKind::Invalid, "control character in user name");
  UserName u;
  auto slash = typed.find('\\');
  if (slash == std::string_view::npos) {
    u.user = typed;
  } else {
    // DOM\ann splits into DOM and ann, while A\B\ann is refused rather than guessed at.
    if (typed.find('\\', slash + 1) != std::string_view::npos) return fail(ErrorKind::Invalid, "user name with two \\");
    u.domain = typed.substr(0, slash);
    u.user = typed.substr(slash + 1);
    if (u.domain.empty()) return fail(ErrorKind::Invalid, "empty domain in user name");
  }
  // Must come before the check below, since front() and back() on an empty string are undefined.
  if (u.user.empty()) return fail(ErrorKind::Invalid, "empty user name");
  // "user@realm" stays whole: NTLM servers resolve the principal-name form themselves.
  if (u.user.front() == '@' || u.user.back() == '@') return fail(ErrorKind::Invalid, "empty part in user name");
  return u;
}

std::string Unc::to_string() const {
  std::string s = "\\\\" + server;
  if (!share.empty()) s += "\\" + share;
  if (!folder.empty()) s += "\\" + folder;
  return s;
}

Result<Unc> Unc::ipc(std::string_view server) {
  // The explicit length of 3 keeps the NUL in the search set; built from the bare literal, the
  // view would end before it.
  if (server.empty() || server.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos ||
      std::ranges::any_of(server, bad_char))
    return fail(ErrorKind::Invalid, "invalid server name");
  return Unc{std::string(server), "IPC$", {}};
}

Result<Unc> Unc::parse(std::string_view text) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (text.size() < 3 || !sep(text[0]) || !sep(text[1])) return fail(ErrorKind::Invalid, "not a UNC path");
  std::string rest(text.substr(2));
  // With one separator left, the splitting below needs to look for backslashes alone.
  std::ranges::replace(rest, '/', '\\');
  Unc u;
  auto a = rest.find('\\');
  u.server = rest.substr(0, a);
  if (u.server.empty()) return fail(ErrorKind::Invalid, "UNC path without server");
  if (a == std::string::npos) return u;
  auto b = rest.find('\\', a + 1);
  // For \\srv\data\a\b, rest is srv\data\a\b with a = 3 and b = 8, so the share is 8 - 3 - 1 = 4
  // characters, "data", and the folder keeps "a\b".
  u.share = rest.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  if (b != std::string::npos) u.folder = rest.substr(b + 1);
  if (u.share.empty() && !u.folder.empty()) return fail(ErrorKind::Invalid, "UNC path with an empty share");
  return u;
}

Result<void> Client::close() {
  Result<void> first;
  auto keep = [&](Result<void> r) {
    // Keeps the first error but lets the next step run, so a failed tree disconnect does not
    // prevent the logoff.
    if (!r && first) first = std::unexpected(r.error());
  };
  if (connection.usable()) {
    keep(connection.tree_disconnect(tree));
    keep(connection.logoff());
  }
  return first;
}

Result<Client> login(const Unc& unc, std::uint16_t port, std::string_view typed_user, std::string password,
                     const Options& options) {
  // Checked before connecting, so a server-only path costs no network traffic. The password is
  // this function's own copy, which is why the early exits wipe it.
  if (unc.share.empty()) {
    crypto::wipe(password);
    return fail(ErrorKind::Invalid, "no share in the UNC path");
  }
  auto c = Connection::connect(unc.server, port, options);
  if (!c) {
    crypto::wipe(password);
    return std::unexpected(c.error());
  }
  auto l = c->login(typed_user, std::move(password));
  crypto::wipe(password);  // what the move left in the small-string buffer
  if (!l) return std::unexpected(l.error());
  auto t = c->tree_connect(unc.share);
  if (!t) {
    (void)c->logoff();
    // The logoff result is dropped so that the caller sees why the tree connect failed.
    return std::unexpected(t.error());
  }
  return Client{std::move(*c), *t, unc.share_root()};
}

}  // namespace kw_platform::smb2
