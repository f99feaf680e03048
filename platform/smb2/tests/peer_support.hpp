/*
 * Starts logged-in SMB sessions from a map of SMB_* settings and prepares the requests and folders
 * that the tests work with. A test either calls session() itself or derives from Share, whose
 * open() logs in, connects a share and makes an empty folder there. The same folder is reachable
 * two ways, as `dir` over SMB and as `root` on the server's disk, so what one side writes can be
 * checked from the other. open() has to succeed before put() or `conn` is used, and TearDown
 * removes the folder through the disk path.
 */
#pragma once
// What the peer tests of the client share: the smbd of tests/peers/smb, sessions on it, and a fixture with one
// fresh folder of the test case on a share.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/smb2/client.hpp"
#include "tests/support/peer.hpp"

namespace smb2_peer {

namespace smb2 = kw_platform::smb2;
namespace fs = std::filesystem;
using smb2::Disposition;

struct Peer {
  std::map<std::string, std::string> env = kw_test_support::peer("smb");
  // A missing key gives an empty string, which for SMB_PORT makes std::stoi in port() throw.
  std::string get(const std::string& k) const {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(get("SMB_PORT"))); }
};

inline smb2::Options options(smb2::Dialect max = smb2::Dialect::Smb311) {
  smb2::Options o;
  o.max_dialect = max;
  o.timeouts.reply = std::chrono::seconds(20);
  return o;
}

// An empty password stands for the peer's own, so a test of a failed login has to pass a wrong one
// that is not empty. Failures of connecting and of logging in both come back as the error of the
// result.
inline smb2::Result<smb2::Connection> session(const Peer& p, const smb2::Options& o = options(),
                                       std::string password = {}) {
  auto c = smb2::Connection::connect(p.get("SMB_HOST"), p.port(), o);
  if (!c) return c;
  if (password.empty()) password = p.get("SMB_PASSWORD");
  if (auto s = c->session_setup(p.get("SMB_USER"), std::move(password)); !s) return std::unexpected(s.error());
  return c;
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A file that cannot be opened reads as empty, so comparing with non-empty content also proves
// that the file exists.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Fails if the name exists. DELETE access lets the same handle mark the file for deletion, and
// leaving out share::WRITE keeps other handles from opening it for writing meanwhile.
inline smb2::CreateRequest new_file() {
  return {smb2::access::GENERIC_READ | smb2::access::GENERIC_WRITE | smb2::access::DELETE, 0,
          smb2::share::READ | smb2::share::DELETE, Disposition::FILE_CREATE, smb2::options::FILE_NON_DIRECTORY_FILE};
}

inline smb2::CreateRequest open_file(std::uint32_t access = smb2::access::GENERIC_READ) {
  return {access, 0, smb2::share::READ | smb2::share::WRITE | smb2::share::DELETE, Disposition::FILE_OPEN,
          smb2::options::FILE_NON_DIRECTORY_FILE};
}

inline smb2::CreateRequest folder(Disposition d) {
  return {smb2::access::SYNCHRONIZE | smb2::access::FILE_LIST_DIRECTORY, 0,
          smb2::share::READ | smb2::share::WRITE | smb2::share::DELETE, d, smb2::options::FILE_DIRECTORY_FILE};
}

// One logged-in connection with a fresh folder of this test case on the share, made through SMB.
class Share : public ::testing::Test {
 protected:
  // A failed ASSERT leaves just this function, so tests call it inside ASSERT_NO_FATAL_FAILURE to
  // stop there too.
  void open(const std::string& share_key = "SMB_SHARE", const smb2::Options& o = options()) {
    auto c = session(p, o);
    ASSERT_TRUE(c) << c.error().message();
    conn.emplace(std::move(*c));
    auto t = conn->tree_connect(p.get(share_key));
    ASSERT_TRUE(t) << t.error().message();
    tree = *t;
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::string("t-") + info->name() + "-" + std::to_string(::getpid());
    root = fs::path(p.get(share_key == "SMB_SHARE" ? "SMB_ROOT" : "SMB_ENC_ROOT")) / dir;
    // Leftovers of an earlier process with the same id would make the FILE_CREATE below fail.
    fs::remove_all(root);
    auto d = conn->create(tree, dir, folder(Disposition::FILE_CREATE));
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_TRUE(conn->close(*d));
  }
  void TearDown() override {
    // `root` is still empty if open() failed early or was not called, and then there is nothing to
    // remove.
    if (!root.empty()) fs::remove_all(root);
  }
  std::string at(const std::string& name) const { return dir + "/" + name; }

  // Creates name with the given content through SMB.
  void put(const std::string& name, std::string_view content) {
    auto f = conn->create(tree, at(name), new_file());
    ASSERT_TRUE(f) << f.error().message();
    auto b = bytes(content);
    auto n = conn->write(*f, 0, b);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_EQ(*n, b.size());
    ASSERT_TRUE(conn->close(*f));
  }

  Peer p;
  std::optional<smb2::Connection> conn;
  smb2::Tree tree;
  std::string dir;
  fs::path root;
};

// Returns the status of std::system, 0 when smbclient succeeded. The command sits in single
// quotes, so backslashes pass through the shell unchanged but it must not contain a single quote
// itself.
inline int smbclient(const Peer& p, const std::string& share, const std::string& command) {
  std::string cmd = "smbclient -s '" + p.get("SMB_CLIENT_CONF") + "' -p " + p.get("SMB_PORT") + " -A '" +
                    p.get("SMB_AUTH_FILE") + "' //127.0.0.1/" + share + " -c '" + command + "' >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

// Five padded digits make text order equal number order: 7 gives "...-00007.txt", which sorts
// before "...-00010.txt".
inline std::string fmt_name(int i) {
  char b[64];
  std::snprintf(b, sizeof b, "an-entry-with-a-long-enough-name-%05d.txt", i);
  return b;
}


}  // namespace smb2_peer
