/*
 * Turns the kernel's mount table into ids with mount points and answers questions about paths from
 * it. current reads the text and parse splits it; is_mount_point and signature work on the table
 * handed in, so several questions can share one snapshot. Paths are compared as plain text, with
 * no links resolved.
 */
#include "platform/journal/mounts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

namespace kw_platform::journal::mounts {
namespace {

// The table writes space, tab, newline and backslash as a backslash and three octal digits.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      // For \040 this gives 0*64 + 4*8 + 0 = 32, a space. Decoded characters are not looked at
      // again, so \134040 yields the literal text \040.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

// The character after the prefix must be a slash, so "/homework" is not within "/home". The root
// needs its own case, as its slash is already part of the prefix. Any other top must come without
// a trailing slash.
bool within(std::string_view path, std::string_view top) {
  if (top == "/") return !path.empty() && path[0] == '/';
  if (!path.starts_with(top)) return false;
  return path.size() == top.size() || path[top.size()] == '/';
}

std::vector<Mount> parse(std::string_view text) {
  std::vector<Mount> table;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Fields: mount id, parent id, major:minor, root, mount point, ...
    std::string_view fields[5];
    std::size_t n = 0;
    while (n < 5 && !line.empty()) {
      auto sp = line.find(' ');
      fields[n++] = line.substr(0, sp);
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    }
    if (n < 5) continue;
    Mount m;
    auto [p, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), m.id);
    // The whole field has to be a number: "41x" stops at the x and the row is skipped.
    if (ec != std::errc() || p != fields[0].data() + fields[0].size()) continue;
    m.point = unescape(fields[4]);
    table.push_back(std::move(m));
  }
  return table;
}

// A failed open gives an empty table, not an error.
std::vector<Mount> current() {
  int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse(text);
}

bool is_mount_point(const std::vector<Mount>& table, std::string_view path) {
  for (const auto& m : table)
    if (m.point == path) return true;
  return false;
}

// With 1 at "/", 5 at "/data" and 7 at "/data/x", the path "/data" gives "5@/data" and then
// "7@/data/x", one per line. The ids make a new mount at the same point show up as a change.
std::string signature(const std::vector<Mount>& table, std::string_view path) {
  // The holding mount is the last one (the top of a stack) with the longest mount point above the path.
  const Mount* holder = nullptr;
  std::string sig;
  for (const auto& m : table) {
    if (within(path, m.point) && (!holder || m.point.size() >= holder->point.size())) holder = &m;
    if (m.point != path && within(m.point, path)) sig += std::to_string(m.id) + "@" + m.point + "\n";
  }
  if (holder) sig = std::to_string(holder->id) + "@" + holder->point + "\n" + sig;
  return sig;
}

}  // namespace kw_platform::journal::mounts
