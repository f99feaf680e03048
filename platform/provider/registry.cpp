/*
 * Does each registry call as direct file work: nothing is cached, so every lookup parses the
 * domain's file again and sees what was last written. Adding and switching both read the old
 * entry, change it and pass it to `write`, which replaces the whole file. The id is not stored in
 * the JSON but taken from the file name, so the calls that open, write or delete an entry file
 * check the id first.
 */
#include "platform/provider/registry.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "lib/base/files.hpp"
#include "lib/base/json.hpp"

namespace kw_platform::provider {

namespace fs = std::filesystem;

namespace {

std::error_code invalid() { return std::make_error_code(std::errc::invalid_argument); }

// A missing file, broken JSON and a member of the wrong type all give none; other members are
// ignored.
std::optional<Entry> read_entry(const fs::path& file, std::string_view id) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = kw_base::json::parse_strict(ss.str());
  if (!v || !v->is_object()) return std::nullopt;
  auto name = v->find("name");
  auto enabled = v->find("enabled");
  if (name == v->end() || !name->is_string() || enabled == v->end() || !enabled->is_boolean()) return std::nullopt;
  return Entry{std::string(id), name->get<std::string>(), enabled->get<bool>()};
}

}  // namespace

Registry::Registry(fs::path data_folder)
    : root_(data_folder / "provider"), domains_(root_ / "domains") {}

bool Registry::valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  });
}

fs::path Registry::mount_point(std::string_view id) const { return root_ / "mounts" / std::string(id); }

std::expected<void, std::error_code> Registry::write(const Entry& e) {
  std::error_code ec;
  fs::create_directories(domains_, ec);
  if (ec) return std::unexpected(ec);
  // `root_` is the parent of `domains_`, so taking access from group and others here also closes
  // the path to the entries below it.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace, ec);
  kw_base::json::Value v;
  v["name"] = e.name;
  v["enabled"] = e.enabled;
  return kw_base::files::write_atomic(domains_ / (e.id + ".json"), kw_base::json::dump(v));
}

std::expected<void, std::error_code> Registry::add(std::string_view id, std::string_view name) {
  if (!valid_id(id)) return std::unexpected(invalid());
  Entry e{std::string(id), std::string(name), true};
  // Reading before writing keeps a domain off when it is registered again. An entry that cannot be
  // read counts as new and starts enabled.
  if (auto old = find(id)) e.enabled = old->enabled;
  return write(e);
}

std::expected<void, std::error_code> Registry::remove(std::string_view id) {
  if (!valid_id(id)) return std::unexpected(invalid());
  std::error_code ec;
  // For an absent file, fs::remove returns false but leaves `ec` clear, so only `ec` tells a real
  // failure.
  fs::remove(domains_ / (std::string(id) + ".json"), ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::optional<Entry> Registry::find(std::string_view id) const {
  if (!valid_id(id)) return std::nullopt;
  return read_entry(domains_ / (std::string(id) + ".json"), id);
}

std::expected<void, std::error_code> Registry::set_enabled(std::string_view id, bool enabled) {
  if (!valid_id(id)) return std::unexpected(invalid());
  auto e = find(id);
  if (!e) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  e->enabled = enabled;
  return write(*e);
}

std::vector<Entry> Registry::list() const {
  std::vector<Entry> out;
  std::error_code ec;
  // A missing folder sets `ec` at once and gives an empty list; an error midway ends the loop and
  // keeps the entries read so far.
  for (fs::directory_iterator it(domains_, ec), end; !ec && it != end; it.increment(ec)) {
    auto p = it->path();
    if (p.extension() != ".json") continue;
    auto id = p.stem().string();
    // Keeps the list to ids that `find` accepts: "a b.json" has the stem "a b" and is skipped.
    if (!valid_id(id)) continue;
    if (auto e = read_entry(p, id)) out.push_back(std::move(*e));
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  return out;
}

}  // namespace kw_platform::provider
