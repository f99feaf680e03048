/*
 * Builds connections for the file-backend tests from the settings the peer servers publish.
 * Opening runs in three steps: the server's address and login are read, a randomly named folder is
 * made directly on the local disk under the server's home, and `Files::open` connects to it. Each
 * folder therefore has two names, the one the server understands and the local path through which
 * tests plant and inspect files.
 */
#include "storage/direct/files/tests/fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/random.hpp"
#include "tests/support/peer.hpp"

namespace kw_storage::direct::files::testing {

std::string name_of(Kind k) {
  switch (k) {
    case Kind::Sftp: return "Sftp";
    case Kind::Ftp: return "Ftp";
    case Kind::Ftps: return "Ftps";
  }
  return "?";
}

Server server(Kind k) {
  using kw_test_support::peer_value;
  Server s;
  s.address.host = "127.0.0.1";
  if (k == Kind::Sftp) {
    s.address.scheme = "sftp";
    s.address.port = static_cast<std::uint16_t>(std::stoi(peer_value("sshd", "SSHD_PORT")));
    s.user = peer_value("sshd", "SSHD_USER") + "|" + peer_value("sshd", "SSHD_FINGERPRINT");
    s.password = peer_value("sshd", "SSHD_PASSWORD");
    s.home = peer_value("sshd", "SSHD_HOME");
  } else {
    s.address.scheme = k == Kind::Ftp ? "ftp" : "ftps";
    s.address.port = static_cast<std::uint16_t>(std::stoi(peer_value("ftp", "FTP_PORT")));
    s.user = peer_value("ftp", "FTP_USER");
    s.password = peer_value("ftp", "FTP_PASSWORD");
    s.home = peer_value("ftp", "FTP_ROOT");
    // Changes the whole process's environment, for plain FTP too, so a test that alters KW_CA_CERT
    // must do so after calling this.
    setenv("KW_CA_CERT", peer_value("ftp", "FTP_CA_CERT").c_str(), 1);
  }
  return s;
}

Folder fresh_folder(Kind k, const std::string& tag) {
  auto s = server(k);
  auto suffix = kw_base::random::hex(6);
  std::string name = tag + "-" + (suffix ? *suffix : std::string("x"));
  Folder f;
  f.local = s.home / name;
  std::filesystem::create_directories(f.local);
  // The servers act as their own users, never as root: the folder must be theirs.
  struct stat st{};
  ::stat(s.home.c_str(), &st);
  // Giving the folder to the owner of the home directory normally needs root; a failure is
  // recorded, yet the test goes on.
  if (::chown(f.local.c_str(), st.st_uid, st.st_gid) != 0) ADD_FAILURE() << "chown " << f.local;
  // SFTP paths start at the server's "/"; the FTP user is locked into its home.
  f.folder = k == Kind::Sftp ? f.local.relative_path().string() : name;
  return f;
}

Opened open_fresh(Kind k, const std::string& tag) {
  auto s = server(k);
  auto where = fresh_folder(k, tag);
  auto files = Files::open(s.address, where.folder, s.user, s.password);
  if (!files) {
    ADD_FAILURE() << "open " << name_of(k) << ": " << files.error().code();
    // There is no `Opened` to return without a connection, so the whole test program ends here.
    std::abort();
  }
  return Opened{std::move(*files), where};
}

void write_text(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace kw_storage::direct::files::testing
