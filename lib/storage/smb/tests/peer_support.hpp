#pragma once
// The smbd peer as the SMB tests see it: its settings, a folder of the test's own on the plain share, local access
// to that folder (files made as the share's user), and smbclient as the independent checker.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "storage/smb/connect.hpp"
#include "storage/smb/transfer.hpp"
#include "tests/support/peer.hpp"

namespace kw_storage::smb::test {

namespace fs = std::filesystem;
namespace smb2 = kw_platform::smb2;

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class SmbPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = kw_test_support::peer("smb");
    ASSERT_FALSE(env_.empty());
    port = static_cast<std::uint16_t>(std::stoi(env_.at("SMB_PORT")));
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder = std::string("t-") + info->test_suite_name() + "-" + info->name();
    fs::remove_all(local());
    mkdir({});
  }
  void TearDown() override {
    if (env_.empty()) return;
    fs::remove_all(local());
    fs::remove_all(local({}, "SMB_ENC_ROOT"));
  }

  std::string value(const std::string& key) const { return env_.at(key); }
  std::string user() const { return value("SMB_USER"); }
  std::string password() const { return value("SMB_PASSWORD"); }
  std::string share_name() const { return value("SMB_SHARE"); }

  // The test's folder on a share (the plain one unless root names another), as the server's file system holds it.
  fs::path local(const std::string& rel = {}, const char* root = "SMB_ROOT") const {
    fs::path p = fs::path(value(root)) / folder;
    return rel.empty() ? p : p / rel;
  }
  // Files the test makes directly must belong to the share's user, or smbd could not remove them.
  void own(const fs::path& p) const {
    int uid = std::stoi(value("SMB_UID"));
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0) << p;
  }
  void mkdir(const std::string& rel, const char* root = "SMB_ROOT") const {
    fs::path p = local({}, root);
    fs::create_directories(p);
    own(p);
    for (const auto& piece : fs::path(rel)) {
      p /= piece;
      fs::create_directory(p);
      own(p);
    }
  }
  void put(const std::string& rel, const std::string& content) const {
    if (fs::path(rel).has_parent_path()) mkdir(fs::path(rel).parent_path().string());
    std::ofstream(local(rel), std::ios::binary) << content;
    own(local(rel));
  }
  std::string read_local(const std::string& rel) const {
    std::ifstream in(local(rel), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  smb2::Unc target(const std::string& share = {}) const {
    return smb2::Unc{value("SMB_HOST"), share.empty() ? share_name() : share, folder};
  }
  std::optional<transfer::Share> open(const std::string& share = {}) const {
    auto t = target(share);
    auto client = smb::connect(t, port, user(), password());
    EXPECT_TRUE(client) << (client ? "" : client.error().smb.what);
    if (!client) return std::nullopt;
    return transfer::Share::make(t, std::move(*client));
  }

  // smbclient's standard output and exit status for commands on a share.
  std::pair<std::string, int> smbclient(const std::string& args) const {
    std::string cmd = "timeout 60 smbclient -s " + quote(value("SMB_CLIENT_CONF")) + " -p " + value("SMB_PORT") +
                      " -A " + quote(value("SMB_AUTH_FILE")) + " " + args + " 2>/dev/null";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {"", -1};
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    int status = ::pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }
  // The content of a file on the plain share as smbclient reads it.
  std::string fetch(const std::string& rel) const {
    auto dest = kw_test_support::scratch("fetch") / "file";
    std::string remote = folder + "/" + rel;
    auto [out, rc] = smbclient("//127.0.0.1/" + quote(share_name()) + " -c " +
                               quote("get \"" + remote + "\" \"" + dest.string() + "\""));
    EXPECT_EQ(rc, 0) << out;
    std::ifstream in(dest, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::uint16_t port = 0;
  std::string folder;

 private:
  std::map<std::string, std::string> env_;
};

}  // namespace kw_storage::smb::test
