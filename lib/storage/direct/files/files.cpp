/*
 * Opens the connection that the address's scheme calls for and passes each file and folder
 * operation on to it. `conn_` owns either an SFTP or an FTP connection, chosen once in `open`;
 * most operations go through `on`, while those where the protocols differ ask `sftp()` or `ftp()`
 * first.
 */
#include "storage/direct/files/files.hpp"

#include "storage/direct/files/ftp.hpp"
#include "storage/direct/files/ssh.hpp"

namespace kw_storage::direct::files {

Result<Files> Files::open(const Address& address, std::string_view folder, std::string_view user,
                          std::string password) {
  // The target's own port setting, always: a port left out of the address is not a reason to dial another one.
  if (address.host.empty() || address.port == 0) return std::unexpected(TransferError::invalid());
  // Schemes are compared exactly, so "SFTP" in capitals is refused. Only SFTP splits `user`; FTP
  // gets it whole.
  if (address.scheme == "sftp") {
    auto u = split_sftp_user(user);
    if (!u) return std::unexpected(TransferError::invalid());
    auto s = Sftp::open(address, folder, *u, password);
    if (!s) return std::unexpected(s.error());
    return Files(std::move(*s));
  }
  if (address.scheme != "ftp" && address.scheme != "ftps") return std::unexpected(TransferError::invalid());
  auto f = Ftp::open(address, folder, user, password);
  if (!f) return std::unexpected(f.error());
  return Files(std::move(*f));
}

Files::Files(std::unique_ptr<Sftp> s) : conn_(std::move(s)) {}
Files::Files(std::unique_ptr<Ftp> f) : conn_(std::move(f)) {}
// The move operations and destructor are defined here because the header only declares `Sftp` and
// `Ftp`, and a `unique_ptr` needs the complete type to delete its object.
Files::Files(Files&&) noexcept = default;
Files& Files::operator=(Files&&) noexcept = default;
Files::~Files() = default;

// The pointer is borrowed from `conn_`. It is null for an FTP connection, and also once this
// object has been moved from.
Sftp* Files::sftp() const {
  auto* p = std::get_if<std::unique_ptr<Sftp>>(&conn_);
  return p ? p->get() : nullptr;
}

Ftp* Files::ftp() const {
  auto* p = std::get_if<std::unique_ptr<Ftp>>(&conn_);
  return p ? p->get() : nullptr;
}

// Both connection kinds offer the same member names; each call goes to whichever this is.
template <class F>
static auto on(const std::variant<std::unique_ptr<Sftp>, std::unique_ptr<Ftp>>& conn, F f) {
  // Dereferences without a test, so a moved-from `Files` must not get here. `f` has to return the
  // same type for both kinds.
  return std::visit([&](const auto& c) { return f(*c); }, conn);
}

Result<void> Files::put(std::string_view path, LocalFile& source, const std::optional<ETag>&) {
  return on(conn_, [&](auto& c) { return c.put(path, source); });
}

Result<std::optional<ETag>> Files::fetch(std::string_view path, const Sink& sink) {
  return on(conn_, [&](auto& c) { return c.fetch(path, sink); });
}

Result<std::optional<ETag>> Files::fetch_expected(std::string_view path, const Sink& sink) {
  // The `true` lets FTP skip its existence test unless the read is refused; SFTP has just the one
  // read.
  if (auto* f = ftp()) return f->fetch(path, sink, true);
  return fetch(path, sink);
}

Result<void> Files::delete_(std::string_view path, const ETag&) {
  return on(conn_, [&](auto& c) { return c.remove(path); });
}

Result<void> Files::rename(std::string_view from, std::string_view to, bool replace) {
  if (auto* s = sftp()) return s->rename(from, to, replace);
  // `replace` is not passed on, as the FTP rename has no such choice. With two alternatives, no
  // SFTP connection means `ftp()` is set.
  return ftp()->rename(from, to);
}

Result<std::vector<std::string>> Files::folders() {
  return on(conn_, [&](auto& c) { return c.folders(); });
}

Result<void> Files::make_folder(std::string_view name) {
  return on(conn_, [&](auto& c) { return c.make_folder(name); });
}

Result<void> Files::directory(std::string_view path, bool create) {
  return on(conn_, [&](auto& c) { return c.directory(path, create); });
}

}  // namespace kw_storage::direct::files
