// Walking a server's folders while a target is set up: one listing (or one new folder) per call, cleaned up for
// the dialog. Nothing is stored and no connection outlives the call.
#include <algorithm>
#include <cctype>

#include "backup/records/records.hpp"
#include "storage/share/share.hpp"
#include "storage/smb/connect.hpp"
#include "storage/smb/names.hpp"
#include "storage/smb/wipe.hpp"

namespace kw_backup {

namespace {

constexpr std::size_t kListed = 500;

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

bool single_name(std::string_view name) {
  return kw_storage::smb::valid_relative(name) && name.find('/') == std::string_view::npos;
}

// Only names that could be picked and stored, once each, in byte order, at most kListed. The SMB lister stops
// after kListed + 1 names in the server's order: that extra name is what tells a longer folder from one of
// exactly kListed names; which kListed of a longer folder are shown is then the server's choice.
Listing cleaned(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& n) { return !single_name(n); });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  Listing out;
  out.limited = names.size() > kListed;
  if (out.limited) names.resize(kListed);
  out.folders = std::move(names);
  return out;
}

}  // namespace

Result<Listing> Endpoint::browse(std::string password, std::string_view folder,
                                 const std::optional<std::string>& create) const {
  kw_storage::smb::WipeOnExit wipe(password);
  if (port == 0 || blank(username) || password.empty()) return fail(Error::Kind::Invalid);
  if (create && !single_name(*create)) return fail(Error::Kind::Invalid);
  auto joined = kw_storage::Share::address(unc, folder);
  if (!joined) return fail(joined.error());
  const Error other = create ? Error::Kind::CreateFailed : Error::Kind::BrowseFailed;

  if (unc.starts_with("//")) {
    auto names = kw_storage::smb::browse(std::string_view(unc).substr(2), folder, create, port, username,
                                         std::move(password));
    if (!names) {
      using K = kw_storage::ProbeError::Kind;
      if (names.error().is(K::Invalid) || names.error().is(K::Connect)) return fail(names.error());
      return fail(other);
    }
    return cleaned(std::move(*names));
  }
  auto names = kw_storage::Share::browse(*joined, port, username, std::move(password), create);
  if (!names) {
    if (names.error().is(kw_storage::TransferError::Kind::Invalid)) return fail(names.error());
    return fail(other);
  }
  return cleaned(std::move(*names));
}

}  // namespace kw_backup
