#pragma once
// The FTP and FTPS side of `Files`: one control connection (a libcurl handle that keeps its connection and TLS
// session between commands), pinned to the first address the resolver gave, with the target folder as the
// base of every path.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "storage/direct/backend.hpp"
#include "storage/direct/files/files.hpp"

namespace kw_storage::direct::files {

inline constexpr std::chrono::seconds kFtpConnectLimit{15};
inline constexpr std::chrono::seconds kFtpReplyLimit{30};

// Plain FTP sends the password in the clear: it is only allowed to 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16 and ::1.
bool private_for_plain_ftp(const sockaddr* address);

// MLSD reply lines: the entry name is the text after the line's first space (lines without one are skipped).
// Whether some entry is `name`, ignoring the case of ASCII letters.
bool listing_has(std::string_view listing, std::string_view name);
// The entries whose facts hold "type=dir" (ignoring case), by name, in the server's order.
std::vector<std::string> listing_folders(std::string_view listing);

class Ftp {
 public:
  static Result<std::unique_ptr<Ftp>> open(const Address& address, std::string_view folder, std::string_view login,
                                           const std::string& password);
  Ftp(const Ftp&) = delete;
  ~Ftp();

  // `ftp_exists`: whether the name, ignoring ASCII case, is in its parent folder. MLST answers an exact name;
  // the parent's listing (MLSD, once per folder and connection, and again where it may name a case variant)
  // answers the rest.
  Result<bool> exists(std::string_view relative);
  Result<void> put(std::string_view relative, LocalFile& source);
  // `expected`: the caller knows the file should be there (a stage it wrote, a file it just moved), so the
  // RETR goes first and the existence test follows only a refusal.
  Result<std::optional<ETag>> fetch(std::string_view relative, const Sink& sink, bool expected = false);
  Result<void> remove(std::string_view relative);
  Result<void> rename(std::string_view from, std::string_view to);
  Result<std::vector<std::string>> folders();
  Result<void> make_folder(std::string_view relative);
  Result<void> directory(std::string_view relative, bool create);

  struct State;

 private:
  explicit Ftp(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
  // The control connection carries one command at a time.
  std::mutex control_;
};

// The existence test every FTP operation uses.
inline Result<bool> ftp_exists(Ftp& control, std::string_view relative) { return control.exists(relative); }

}  // namespace kw_storage::direct::files
