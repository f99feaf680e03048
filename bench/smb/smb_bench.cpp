// Uploads or downloads one file through the Kelpwick SMB client and prints the seconds it took.
// usage: smb_bench upload|download HOST PORT USER PASSWORD SHARE REMOTE LOCAL [nosign]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/smb2/client.hpp"

namespace smb2 = kw_platform::smb2;

// Both directions share login, create and close; only the copy in the middle differs. A failure at
// any checked step returns 1 without printing a time.
int main(int argc, char** argv) {
  if (argc < 9) {
    std::fprintf(stderr, "usage: %s upload|download HOST PORT USER PASSWORD SHARE REMOTE LOCAL [nosign]\n", argv[0]);
    return 2;
  }
  bool upload = std::strcmp(argv[1], "upload") == 0;
  smb2::Options o;
  // Signing is required unless the ninth argument is exactly "nosign"; another word there leaves
  // it on.
  o.require_signing = !(argc > 9 && std::strcmp(argv[9], "nosign") == 0);
  // Tuning knobs for experiments; the defaults are the client's.
  if (const char* v = std::getenv("KW_SMB_IO")) o.max_io_size = static_cast<std::uint32_t>(std::stoul(v));
  if (const char* v = std::getenv("KW_SMB_DEPTH")) o.max_in_flight = static_cast<unsigned>(std::stoul(v));
  // The clock starts before the login, so connecting and authenticating are part of the result.
  auto start = std::chrono::steady_clock::now();
  auto c = smb2::login(smb2::Unc{argv[2], argv[6], {}}, static_cast<std::uint16_t>(std::stoi(argv[3])), argv[4],
                       argv[5], o);
  if (!c) {
    std::fprintf(stderr, "login: %s\n", c.error().message().c_str());
    return 1;
  }
  smb2::CreateRequest r;
  // Others may read the remote file while it is open here, but not write to it.
  r.share_access = smb2::share::READ;
  r.create_options = smb2::options::FILE_NON_DIRECTORY_FILE;
  if (upload) {
    r.desired_access = smb2::access::GENERIC_WRITE;
    // Creates the remote file or empties an existing one, so no old tail is left behind a shorter
    // upload. A download keeps the request's defaults.
    r.disposition = smb2::Disposition::FILE_OVERWRITE_IF;
  }
  auto f = c->connection.create(c->tree, argv[7], r);
  if (!f) {
    std::fprintf(stderr, "create: %s\n", f.error().message().c_str());
    return 1;
  }
  // Opened after the remote file: a download whose remote path fails must not have emptied the
  // local file already.
  int fd = upload ? ::open(argv[8], O_RDONLY) : ::open(argv[8], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(argv[8]);
    return 1;
  }
  std::uint64_t offset = 0;
  if (upload) {
    auto n = c->connection.upload(*f, 0, [&](std::span<std::uint8_t> into) -> std::optional<std::size_t> {
      // At the end of the file read gives 0, which is passed on as a size of 0; only a read error
      // becomes nullopt.
      ssize_t got = ::read(fd, into.data(), into.size());
      if (got < 0) return std::nullopt;
      return static_cast<std::size_t>(got);
    });
    if (!n) {
      std::fprintf(stderr, "upload: %s\n", n.error().message().c_str());
      return 1;
    }
    offset = *n;
  } else {
    // The length is the largest 64-bit value, so the end of the file and not this limit ends the
    // download.
    auto n = c->connection.download(*f, 0, ~0ull, [&](std::span<const std::uint8_t> piece) {
      // A short write returns false like an error, since the rest of the piece would otherwise be
      // missing from the local file.
      return ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
    });
    if (!n) {
      std::fprintf(stderr, "download: %s\n", n.error().message().c_str());
      return 1;
    }
    offset = *n;
  }
  ::close(fd);
  // A failed close counts as a failed transfer, even though all data was handed over.
  if (auto cl = c->connection.close(*f); !cl) {
    std::fprintf(stderr, "close: %s\n", cl.error().message().c_str());
    return 1;
  }
  (void)c->close();
  // Taken after closing, so the time covers the whole session.
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %llu\n", s, static_cast<unsigned long long>(offset));
  return 0;
}
