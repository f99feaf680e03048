// Where a backed-up file lives now, checked: the source folder is still the bound one, every folder on the way
// is a real folder, and the file is still the single-link file the scan recorded.
#include <unicode/unistr.h>

#include <algorithm>

#include "backup/pipeline/tables.hpp"
#include "backup/smart/smart.hpp"
#include "engine/scan/driver.hpp"
#include "protocol/names.hpp"

namespace kw_backup::smart {

namespace fs = std::filesystem;
namespace scan = kw_engine::scan;

namespace {

std::string lower(std::string_view component) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(component.data(), static_cast<std::int32_t>(component.size())));
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Counts code points, not bytes, so a multi-byte character counts once.
std::size_t characters(std::string_view utf8) {
  return static_cast<std::size_t>(
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size()))).countChar32());
}

Result<void> folder_ok(const fs::path& p) {
  auto md = scan::metadata(p, false);
  if (!md) return fail(md.error());
  if (!md->is_dir() || scan::is_dataless(*md)) return fail(Error::Kind::Changed);
  return {};
}

}  // namespace

// Compares whole components without regard to case: "Dropbox" matches anywhere in the path, "My
// Dropbox" does not.
bool managed_folder(const fs::path& path) {
  static constexpr std::string_view kNames[] = {"dropbox",      "onedrive",      "cloudstorage",    "google drive",
                                                "icloud drive", "synologydrive", "mobile documents"};
  static constexpr std::string_view kOneDrive = "onedrive - ";
  for (const auto& part : path) {
    const auto& raw = part.native();
    if (raw.empty() || raw == "/" || raw == "." || raw == "..") continue;
    std::string c = lower(raw);  // invalid UTF-8 becomes U+FFFD
    if (std::find(std::begin(kNames), std::end(kNames), c) != std::end(kNames)) return true;
    // The prefix alone is not a OneDrive business folder: at least one more character must follow it.
    if (c.starts_with(kOneDrive) && characters(c) >= kOneDrive.size() + 1) return true;
  }
  return false;
}

// Verifies the source folder first and then walks down the relative path one component at a time.
// The final component is appended but not examined, so the file may be absent; local_copy() is the
// check for the file itself.
Result<fs::path> checked_path(kw_base::sqlite::Connection& db, const Task& task, std::string_view relative,
                              bool create) {
  if (!kw_protocol::valid_source_name(relative)) return fail(Error::Kind::Invalid);
  auto md = scan::metadata(task.source, false);
  if (!md) return fail(md.error());
  auto recorded = pipeline::source_identity(db);
  if (!recorded) return fail(recorded.error());
  const std::string stored = std::move(*recorded);
  std::error_code ec;
  auto canonical = fs::canonical(task.source, ec);
  if (ec) return fail(ec);
  // Resolving must change nothing: a symbolic link anywhere in the source path makes the two
  // differ and is refused.
  if (!same_path(canonical, task.source)) return fail(Error::Kind::WrongFolder);
  // The path alone is not enough, as another folder may now stand there; its identity must equal
  // the one stored in the index.
  if (scan::root_identity(*md) != stored) return fail(Error::Kind::WrongFolder);
  if (auto r = scan::check_mounts(db, task.source); !r) return fail(r.error());

  fs::path at = task.source;
  std::string_view rest = relative;
  bool top = true;
  // Each round checks the folder reached so far and then appends the next component. For "a/b.txt"
  // it checks the source, then source/a, and returns source/a/b.txt.
  while (true) {
    auto slash = rest.find('/');
    auto component = rest.substr(0, slash);
    auto ok = folder_ok(at);
    // Only a missing folder below the source is created. A missing source, or any other error,
    // still fails.
    if (!ok && create && !top && ok.error().is(Error::Kind::Io)) {
      if (auto io = std::get_if<std::error_code>(&ok.error().detail());
          io && *io == std::errc::no_such_file_or_directory) {
        fs::create_directory(at, ec);
        // Another process may have created the folder meanwhile, so "exists" is accepted here and
        // the repeated check decides whether it is a usable folder.
        if (ec && ec != std::errc::file_exists) return fail(ec);
        ok = folder_ok(at);
      }
    }
    if (!ok) return fail(ok.error());
    at /= std::string(component);
    top = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return at;
}

Result<scan::Metadata> local_copy(const fs::path& path, std::uint64_t size, std::int64_t modified) {
  auto md = scan::metadata(path, false);
  if (!md) return fail(md.error());
  // A file with no modification time at all is an I/O error, whereas one whose time merely differs
  // is reported as changed.
  if (!md->modified) return fail(std::make_error_code(std::errc::io_error));
  auto seconds = scan::timestamp(md->modified);
  // With a second hard link the content would stay on disk under its other name, so the link count
  // must be exactly one.
  if (!md->is_regular() || md->nlink != 1 || scan::is_dataless(*md) || md->size != size || !seconds ||
      *seconds != modified)
    return fail(Error::Kind::Changed);
  return std::move(*md);
}

}  // namespace kw_backup::smart
