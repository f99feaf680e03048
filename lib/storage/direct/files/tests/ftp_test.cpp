// FTP and FTPS against the real ProFTPD: opening (trust, login, folder), the existence test every operation
// uses, and uploads that never replace a file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "storage/direct/files/ftp.hpp"
#include "storage/direct/files/tests/fixture.hpp"

namespace kw_storage::direct::files {
namespace {

using testing::Kind;

class FtpBoth : public ::testing::TestWithParam<Kind> {};

std::expected<void, std::error_code> ignore(std::span<const std::uint8_t>) { return {}; }

TEST_P(FtpBoth, ExistsIgnoresAsciiCaseAndListsTheParent) {
  auto o = testing::open_fresh(GetParam(), "exists");
  std::filesystem::create_directories(o.where.local / "Sub Dir");
  testing::write_text(o.where.local / "Report.TXT", "x");
  testing::write_text(o.where.local / "Sub Dir" / "Inner.bin", "y");
  auto* ftp = o.files.ftp();
  ASSERT_NE(ftp, nullptr);
  struct Case {
    const char* path;
    bool exists;
  } cases[] = {{"report.txt", true}, {"REPORT.TXT", true}, {"Report", false},   {"Inner.bin", false},
               {"sub dir", true},    {"Sub Dir/inner.BIN", true}, {"Sub Dir/Report.TXT", false}};
  for (const auto& c : cases) {
    auto r = ftp_exists(*ftp, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(*r, c.exists) << c.path;
  }
  auto no_parent = ftp_exists(*ftp, "missing/x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().kind, TransferError::Kind::Remote);
}

TEST_P(FtpBoth, PutOntoAnExistingFileIsAConflict) {
  auto o = testing::open_fresh(GetParam(), "put");
  testing::write_text(o.where.local / "Taken.txt", "original");
  testing::write_text(o.where.local / "source", "replacement");
  auto src = LocalFile::open_read(o.where.local / "source");
  ASSERT_TRUE(src);
  for (const char* p : {"Taken.txt", "taken.TXT"}) {
    ASSERT_TRUE(src->rewind());
    auto r = o.files.put(p, *src, std::nullopt);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().code(), "conflict") << p;
  }
  EXPECT_EQ(testing::read_text(o.where.local / "Taken.txt"), "original");
  ASSERT_TRUE(src->rewind());
  ASSERT_TRUE(o.files.put("new.txt", *src, std::nullopt));
  EXPECT_EQ(testing::read_text(o.where.local / "new.txt"), "replacement");
}

TEST_P(FtpBoth, FetchOfAMissingFileIsAbsent) {
  auto o = testing::open_fresh(GetParam(), "fetch");
  auto r = o.files.fetch("nothing.txt", ignore);
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_FALSE(*r);
  auto del = o.files.delete_("nothing.txt", "");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().code(), "transfer");
}

TEST_P(FtpBoth, FoldersAndDirectoryChecks) {
  auto o = testing::open_fresh(GetParam(), "dirs");
  testing::write_text(o.where.local / "plain", "x");
  ASSERT_TRUE(o.files.make_folder("one"));
  ASSERT_TRUE(o.files.make_folder("two"));
  auto names = o.files.folders();
  ASSERT_TRUE(names) << names.error().code();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(o.files.directory("one/deeper", true));
  EXPECT_TRUE(std::filesystem::is_directory(o.where.local / "one/deeper"));
  EXPECT_TRUE(o.files.directory("one", false));
  auto file = o.files.directory("plain", true);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code(), "conflict");
}

TEST_P(FtpBoth, WrongPasswordIsConnectAndMissingFolderIsTransfer) {
  auto s = testing::server(GetParam());
  auto bad = Files::open(s.address, "", s.user, "wrong");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "connect");
  auto missing = Files::open(s.address, "no-such-folder", s.user, s.password);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TransferError::Kind::Remote);
}

// Paths are sent inside control commands: a line end would smuggle in a command of the path's choosing.
TEST_P(FtpBoth, LineEndsInPathsNeverReachTheServer) {
  auto o = testing::open_fresh(GetParam(), "inject");
  testing::write_text(o.where.local / "keep", "x");
  auto r = o.files.delete_("nothing\r\nDELE keep", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::exists(o.where.local / "keep"));
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpBoth, ::testing::Values(Kind::Ftp, Kind::Ftps),
                         [](const auto& info) { return testing::name_of(info.param); });

TEST(FtpsOpen, TrustsOnlyPublicRootsAndTheTestCa) {
  auto s = testing::server(Kind::Ftps);
  const std::string ca = std::getenv("KW_CA_CERT");
  unsetenv("KW_CA_CERT");
  auto untrusted = Files::open(s.address, "", s.user, s.password);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, TransferError::Kind::Remote);
  setenv("KW_CA_CERT", "/dev/null", 1);
  auto no_cert = Files::open(s.address, "", s.user, s.password);
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().kind, TransferError::Kind::Remote);
  setenv("KW_CA_CERT", ca.c_str(), 1);
  // The certificate names 127.0.0.1 and localhost; the host name of the address is what is verified.
  s.address.host = "localhost";
  auto by_name = Files::open(s.address, "", s.user, s.password);
  EXPECT_TRUE(by_name) << by_name.error().code();
}

TEST(FtpOpen, PortAndHostAreRequired) {
  auto s = testing::server(Kind::Ftp);
  auto port = s.address;
  port.port = 0;
  EXPECT_EQ(Files::open(port, "", s.user, s.password).error().code(), "invalid");
  auto host = s.address;
  host.host = "";
  EXPECT_EQ(Files::open(host, "", s.user, s.password).error().code(), "invalid");
}

}  // namespace
}  // namespace kw_storage::direct::files
