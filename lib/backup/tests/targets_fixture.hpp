#pragma once
// Fresh target folders on every real peer for the target tests, as endpoints the interface would send, with the
// same folder on the local disk where the peer keeps one; and a folder that takes new files but never loses one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/records/records.hpp"
#include "base/random.hpp"
#include "tests/support/peer.hpp"

namespace kw_targets_test {

namespace fs = std::filesystem;
using kw_test_support::peer_value;

inline std::uint16_t port_of(const std::string& peer, const std::string& key) {
  return static_cast<std::uint16_t>(std::stoi(peer_value(peer, key)));
}

// The HTTPS client trusts exactly what KW_CA_CERT names: the test CAs of every peer that speaks TLS.
inline void trust_all_peers() {
  const fs::path pem = kw_test_support::scratch("ca") / "all.pem";
  std::ofstream out(pem);
  for (auto [peer, key] : {std::pair{"ftp", "FTP_CA_CERT"}, {"webdav", "CA_CERT"}, {"s3", "CA_CERT"},
                           {"devserver", "CA"}}) {
    std::ifstream in(peer_value(peer, key));
    out << in.rdbuf() << "\n";
  }
  out.close();
  ::setenv("KW_CA_CERT", pem.c_str(), 1);
}

// One fresh folder on one peer.
struct Place {
  std::string kind;  // smb, sftp, ftp, ftps, webdav, s3, server
  kw_backup::Endpoint endpoint;
  std::string password;
  fs::path local;  // the folder on this machine; empty where the peer keeps none of its own (s3, server)
  std::vector<std::string> steps;  // the keys of a passing check
  bool removals = false;           // what a passing check says
};

inline std::string fresh_name(const std::string& tag) { return tag + "-" + kw_base::random::hex(6).value_or("x"); }

// A folder below a peer's root that belongs to the server's own user, like the root itself.
inline fs::path own_folder(const fs::path& root, const std::string& name) {
  fs::path p = root / name;
  fs::create_directories(p);
  struct stat st {};
  ::stat(root.c_str(), &st);
  if (::chown(p.c_str(), st.st_uid, st.st_gid) != 0) ADD_FAILURE() << "chown " << p;
  return p;
}

inline Place place(const std::string& kind, const std::string& tag = "t") {
  const std::string name = fresh_name(tag);
  Place p;
  p.kind = kind;
  p.endpoint.name = "Test " + kind;
  if (kind == "smb") {
    p.local = own_folder(peer_value("smb", "SMB_ROOT"), name);
    p.endpoint.unc = "//127.0.0.1/" + peer_value("smb", "SMB_SHARE") + "/" + name;
    p.endpoint.port = port_of("smb", "SMB_PORT");
    p.endpoint.username = peer_value("smb", "SMB_USER");
    p.password = peer_value("smb", "SMB_PASSWORD");
    p.steps = {"checkConnection", "checkFolder", "checkWrite", "checkRead", "checkDelete"};
    p.removals = true;
  } else if (kind == "sftp") {
    p.local = own_folder(peer_value("sshd", "SSHD_HOME"), name);
    p.endpoint.unc = "sftp://127.0.0.1/" + p.local.relative_path().string();
    p.endpoint.port = port_of("sshd", "SSHD_PORT");
    p.endpoint.username = peer_value("sshd", "SSHD_USER") + "|" + peer_value("sshd", "SSHD_FINGERPRINT");
    p.password = peer_value("sshd", "SSHD_PASSWORD");
    p.steps = {"checkConnection", "checkWrite", "checkRead", "checkDelete"};
  } else if (kind == "ftp" || kind == "ftps") {
    p.local = own_folder(peer_value("ftp", "FTP_ROOT"), name);
    p.endpoint.unc = kind + "://127.0.0.1/" + name;
    p.endpoint.port = port_of("ftp", "FTP_PORT");
    p.endpoint.username = peer_value("ftp", "FTP_USER");
    p.password = peer_value("ftp", "FTP_PASSWORD");
    p.steps = {"checkConnection", "checkWrite", "checkRead", "checkDelete"};
  } else if (kind == "webdav") {
    p.local = own_folder(peer_value("webdav", "ROOT"), name);
    p.endpoint.unc = "webdav://127.0.0.1/" + name;
    p.endpoint.port = port_of("webdav", "PORT");
    p.endpoint.username = peer_value("webdav", "USER");
    p.password = peer_value("webdav", "PASSWORD");
    p.steps = {"checkConnection", "checkWrite", "checkRead", "checkConditions", "checkDelete"};
    p.removals = true;
  } else if (kind == "s3") {
    p.endpoint.unc = "s3://127.0.0.1/" + peer_value("s3", "BUCKET") + "/" + name;
    p.endpoint.port = port_of("s3", "PORT");
    p.endpoint.username = peer_value("s3", "ACCESS_KEY");
    p.password = peer_value("s3", "SECRET_KEY");
    p.steps = {"checkConnection", "checkWrite", "checkRead", "checkConditions", "checkDelete"};
    p.removals = true;
  } else if (kind == "server") {
    p.endpoint.unc = "https://127.0.0.1/";
    p.endpoint.port = port_of("devserver", "PORT");
    p.endpoint.username = name;  // the device name
    p.password = peer_value("devserver", "TOKEN");
    p.steps = {"checkConnection", "testing"};
    p.removals = true;  // the test server says so
  } else {
    ADD_FAILURE() << "no peer " << kind;
  }
  return p;
}

// Names in the folder that a connection test leaves behind if it does not clean up.
inline std::vector<std::string> test_files(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".kw-test-")) out.push_back(e.path().filename().string());
  return out;
}

// Appends one byte to the connection test's file, as another writer on the server would.
inline void append_to_test_file(const fs::path& folder) {
  auto files = test_files(folder);
  ASSERT_EQ(files.size(), 1u);
  std::ofstream(folder / files.front(), std::ios::binary | std::ios::app) << "!";
}

// A folder in which files can be created but not removed (the append-only attribute of the file system), as
// long as this object lives.
class AppendOnly {
 public:
  explicit AppendOnly(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) { set(true); }
  AppendOnly(const AppendOnly&) = delete;
  ~AppendOnly() {
    set(false);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void set(bool on) {
    int flags = 0;
    ok_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    ok_ = ok_ && ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  int fd_;
  bool ok_ = false;
};

}  // namespace kw_targets_test
