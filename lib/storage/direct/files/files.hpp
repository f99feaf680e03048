#pragma once
// The connection to an SFTP, FTP or FTPS target (`Files`), opened by `Files::open`, and the operations `Direct`
// and the share run through it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/direct/backend.hpp"

namespace kw_storage::direct::files {

// Where the target is: scheme "sftp", "ftp" or "ftps", host, and the target's port setting (always used as is,
// never replaced by the scheme's well-known port).
struct Address {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

class Sftp;  // ssh.hpp
class Ftp;   // ftp.hpp

class Files {
 public:
  // Connects, checks the server (SFTP: the host key against the fingerprint in `user`, "login|SHA256:..."; plain
  // FTP: a private address), signs in and settles the target folder (`folder`: decoded, no leading or trailing
  // "/", may be empty). Everything opened is released on failure.
  static Result<Files> open(const Address& address, std::string_view folder, std::string_view user,
                            std::string password);

  explicit Files(std::unique_ptr<Sftp> s);
  explicit Files(std::unique_ptr<Ftp> f);
  Files(Files&&) noexcept;
  Files& operator=(Files&&) noexcept;
  ~Files();

  bool is_sftp() const { return std::holds_alternative<std::unique_ptr<Sftp>>(conn_); }
  Sftp* sftp() const;
  Ftp* ftp() const;

  // Backend of Direct (backend.hpp); the ETags play no part here.
  Result<void> put(std::string_view path, LocalFile& source, const std::optional<ETag>& precondition);
  Result<std::optional<ETag>> fetch(std::string_view path, const Sink& sink);
  // The same read of a file the caller knows should be there: FTP then reads before it asks whether it exists.
  Result<std::optional<ETag>> fetch_expected(std::string_view path, const Sink& sink);
  Result<void> delete_(std::string_view path, const ETag& etag);

  // Moves `from` to `to`. `replace`: the destination exists and is to be replaced (SFTP sends OpenSSH's
  // posix-rename; otherwise the plain rename, which the server refuses onto an existing file). FTP: RNFR/RNTO.
  Result<void> rename(std::string_view from, std::string_view to, bool replace);

  // For the share's folder operations:
  // The target folder's sub-folders by name, in the server's order, without "." and "..".
  Result<std::vector<std::string>> folders();
  // Creates the folder `name` inside the target folder (MKD / SFTP mkdir); an existing one is the server's call.
  Result<void> make_folder(std::string_view name);
  // Makes sure `path` is a folder, creating it first when `create` is set and it is missing. Something else
  // there: "conflict".
  Result<void> directory(std::string_view path, bool create);

 private:
  std::variant<std::unique_ptr<Sftp>, std::unique_ptr<Ftp>> conn_;
};

}  // namespace kw_storage::direct::files
