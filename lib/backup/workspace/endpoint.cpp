/*
 * Turns an endpoint's address text into an open share. path() decides the kind: a parsed SMB
 * address, or an empty optional for anything else, which open() then passes to Share::remote
 * unchanged. configured() yields a copy pointing at a subfolder and leaves the original as it was.
 */
#include <algorithm>
#include <cctype>

#include "backup/records/records.hpp"
#include "platform/smb2/client.hpp"
#include "storage/share/share.hpp"

namespace kw_backup {

namespace {

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

Result<std::optional<kw_platform::smb2::Unc>> Endpoint::path() const {
  // Checked before the address kind, so open() refuses these for non-SMB addresses too.
  if (port == 0 || blank(name) || blank(username)) return fail(Error::Kind::Invalid);
  if (unc.size() < 2) return std::optional<kw_platform::smb2::Unc>{};
  std::string_view text = unc;
  if (text.starts_with("smb:")) {
    text.remove_prefix(4);
  } else if (!text.starts_with("//") && !text.starts_with("\\\\")) {
    return std::optional<kw_platform::smb2::Unc>{};
  }
  auto parsed = kw_platform::smb2::Unc::parse(text);
  if (!parsed) return fail(Error::Kind::Invalid);
  return std::optional<kw_platform::smb2::Unc>{std::move(*parsed)};
}

Result<Endpoint> Endpoint::configured(const std::optional<std::string>& folder) const {
  if (!folder) return *this;
  auto joined = kw_storage::Share::address(unc, *folder);
  if (!joined) return fail(joined.error());
  Endpoint e = *this;
  e.unc = std::move(*joined);
  return e;
}

Result<kw_storage::Share> Endpoint::open(std::string password) const {
  auto smb = path();
  if (!smb) return fail(smb.error());
  // Empty here means not SMB; a malformed SMB address has already failed above.
  if (*smb) {
    auto share = kw_storage::Share::open_smb(**smb, port, username, std::move(password));
    if (!share) return fail(share.error());
    return std::move(*share);
  }
  auto share = kw_storage::Share::remote(unc, port, username, std::move(password));
  if (!share) return fail(share.error());
  return std::move(*share);
}

}  // namespace kw_backup
