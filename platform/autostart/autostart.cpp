/*
 * Writes, reads back and deletes one desktop entry file per name. enable, disable and enabled find
 * that file through entry, which builds on folder and, when XDG_CONFIG_HOME gives no absolute
 * path, on home. Nothing is cached, so a changed environment counts from the next call. The text
 * enable writes has the group and one of the two switches that enabled looks for.
 */
#include "platform/autostart/autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/files.hpp"

namespace kw_platform::autostart {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to run before another call can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// An empty HOME counts as unset and leads to the password database. When that gives nothing
// either, the empty path returned here becomes an error in folder.
fs::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return {};
}

// A trailing carriage return goes too, so in a file with CRLF line ends the exact comparisons in
// enabled still match.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

std::expected<fs::path, std::error_code> folder() {
  fs::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && x[0] == '/') base = x;
  if (base.empty()) {
    const fs::path h = home();
    if (h.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    base = h / ".config";
  }
  return base / "autostart";
}

std::expected<fs::path, std::error_code> entry(std::string_view name) {
  auto f = folder();
  if (!f) return std::unexpected(f.error());
  return *f / (std::string(name) + ".desktop");
}

std::expected<bool, std::error_code> enabled(std::string_view name) {
  auto path = entry(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const auto st = fs::status(*path, ec);
  // A missing file can set ec as well, so the type is tested first; the other way round, "no
  // entry" would be reported as an error.
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return std::unexpected(ec);
  if (st.type() != fs::file_type::regular) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::unexpected(std::make_error_code(std::errc::permission_denied));
  // Only the main group counts: keys of action groups say nothing about the entry itself.
  bool main_group = false;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Both sides are trimmed, so "Hidden = true" switches the entry off just as "Hidden=true"
    // does.
    const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  // getline also stops at the normal end of the file; bad() singles out a real read error.
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return true;
}

std::expected<std::string, std::error_code> exec_line(const fs::path& program, std::string_view argument) {
  // The file's string escapes apply first, then the Exec quoting: a quoted argument escapes " ` $ \ with a
  // backslash, and that backslash is itself written doubled. A percent sign would start a field code.
  auto quote = [](std::string_view text) -> std::expected<std::string, std::error_code> {
    std::string out = "\"";
    // Unsigned, because bytes of UTF-8 letters from 0x80 up would be negative in a signed char and
    // fall under the control character test.
    for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7f) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
      switch (c) {
        // A dollar sign is written as \\$, which the string escapes reduce to \$ and the unquoting
        // to a plain $.
        case '"': case '`': case '$': out += "\\\\"; out += static_cast<char>(c); break;
        // Four backslashes in the file become two after the string escapes and one after the
        // unquoting.
        case '\\': out += "\\\\\\\\"; break;
        case '%': out += "%%"; break;
        default: out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  if (!program.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto p = quote(program.native());
  if (!p) return p;
  auto a = quote(argument);
  if (!a) return a;
  return *p + " " + *a;
}

std::expected<void, std::error_code> enable(std::string_view name, const fs::path& program, std::string_view argument) {
  auto path = entry(name);
  if (!path) return std::unexpected(path.error());
  // Built before the folder is created, so a refused program path or argument leaves nothing
  // behind on disk.
  auto exec = exec_line(program, argument);
  if (!exec) return std::unexpected(exec.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(ec);
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=" << name << "\n"
       << "Exec=" << *exec << "\n"
       << "Terminal=false\n"
       << "X-GNOME-Autostart-enabled=true\n";
  return kw_base::files::write_atomic(*path, text.str(), kw_base::files::Replace::Allow, 0644);
}

std::expected<void, std::error_code> disable(std::string_view name) {
  auto path = entry(name);
  if (!path) return std::unexpected(path.error());
  // ENOENT also covers a missing autostart folder, so disabling before any enable succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return {};
}

std::expected<fs::path, std::error_code> self() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return p;
}

}  // namespace kw_platform::autostart
