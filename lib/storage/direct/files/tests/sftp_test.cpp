// SFTP against the real sshd: the host-key check before any credential is sent, the required rename extension,
// exclusive creation, the canonical root, and the time limit on a server that never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "storage/direct/files/ssh.hpp"
#include "storage/direct/files/tests/fixture.hpp"
#include "tests/support/peer.hpp"

namespace kw_storage::direct::files {
namespace {

using testing::Kind;

// Drives Files::open and the operations of an opened SFTP target, while the server's files are
// prepared and inspected through the local file system, not through the client under test. Apart
// from the one with a silent listener, the tests start from testing::server, which supplies an
// address and login, or from testing::open_fresh, which also opens a target on a folder reachable
// locally as o.where.local. Expected failures are pinned by error kind or code, so a refusal for
// another reason fails the test too. Since server_handles_on reads /proc, sshd has to run on the
// same machine.
TEST(SftpOpen, HostKeyRefusedBeforeLogin) {
  auto s = testing::server(Kind::Sftp);
  const auto login = kw_test_support::peer_value("sshd", "SSHD_USER");
  const auto good = kw_test_support::peer_value("sshd", "SSHD_FINGERPRINT");
  std::string other_case = good;
  // Index 7 is the first character after "SHA256:", so the prefix stays intact and only the digest
  // changes.
  for (std::size_t i = 7; i < other_case.size(); ++i) {
    if (std::isalpha(static_cast<unsigned char>(other_case[i]))) {
      // ASCII letters differ from their other case in bit 0x20 alone: 'a' is 0x61, 'A' is 0x41.
      // Base64 is case-sensitive, so the result names a different digest and a comparison that
      // ignores case would wrongly accept it.
      other_case[i] = static_cast<char>(other_case[i] ^ 0x20);
      break;
    }
  }
  std::string wrong = good;
  // The replacement always differs from the old character and is itself a base64 letter, so the
  // fingerprint stays well formed and can only fail by not matching.
  wrong[10] = wrong[10] == 'A' ? 'B' : 'A';
  // With a wrong password a login attempt would give "connect": "transfer" proves the check came first.
  for (const auto& fp : {wrong, std::string("SHA256:"), good + "=", good + " ", other_case}) {
    auto f = Files::open(s.address, "", login + "|" + fp, "not-the-password");
    ASSERT_FALSE(f) << fp;
    EXPECT_EQ(f.error().kind, TransferError::Kind::Remote) << fp;
  }
  // The counterpart to the loop: with the right fingerprint the same bad password now gives
  // Connect, so the Remote results above can't have come from the login.
  auto rejected = Files::open(s.address, "", login + "|" + good, "not-the-password");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, TransferError::Kind::Connect);
}

TEST(SftpOpen, UserFieldWithoutFingerprintIsInvalid) {
  auto s = testing::server(Kind::Sftp);
  // Each user lacks the "SHA256:" marker in a different way: no separator, nothing after it, no
  // colon, another hash. That is Invalid, whereas "SHA256:" with an empty digest is well formed
  // enough to reach the host-key check and end as Remote.
  for (const char* user : {"someone", "someone|", "someone|SHA256", "someone|MD5:00:11:22"}) {
    auto f = Files::open(s.address, "", user, s.password);
    ASSERT_FALSE(f) << user;
    EXPECT_EQ(f.error().kind, TransferError::Kind::Invalid) << user;
  }
}

TEST(SftpOpen, ServerWithoutPosixRenameIsUnsupported) {
  auto s = testing::server(Kind::Sftp);
  // Only the port changes; host, user and password remain those of the normal server, so a failed
  // login can't be what is measured.
  s.address.port = static_cast<std::uint16_t>(std::stoi(kw_test_support::peer_value("sshd", "SSHD_NO_RENAME_PORT")));
  auto f = Files::open(s.address, "", s.user, s.password);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code(), "unsupported");
}

TEST(SftpOpen, RootIsTheCanonicalPathWithoutTrailingSlash) {
  auto s = testing::server(Kind::Sftp);
  auto top = Files::open(s.address, "", s.user, s.password);
  ASSERT_TRUE(top) << top.error().code();
  // An empty root lets server_path put "/" before the relative path without doubling it: "a/b"
  // becomes "/a/b", not "//a/b".
  EXPECT_EQ(top->sftp()->root(), "") << "REALPATH of / is the server root";
  EXPECT_EQ(top->sftp()->server_path("a/b"), "/a/b");

  auto where = testing::fresh_folder(Kind::Sftp, "root");
  std::filesystem::create_directories(where.local / "sub");
  // Holds a "..", a doubled slash and a trailing slash at once; "sub/..//sub/" has to collapse to
  // plain "sub".
  auto nested = Files::open(s.address, where.folder + "/sub/..//sub/", s.user, s.password);
  ASSERT_TRUE(nested) << nested.error().code();
  // The local folder is made canonical as well, because the server resolves any symbolic link on
  // the way to it and the two strings would otherwise differ.
  EXPECT_EQ(nested->sftp()->root(), (std::filesystem::canonical(where.local) / "sub").string());

  auto missing = Files::open(s.address, where.folder + "/absent/deeper", s.user, s.password);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TransferError::Kind::Remote);
}

TEST(SftpFiles, ExclusiveCreateKeepsTheExistingFile) {
  auto o = testing::open_fresh(Kind::Sftp, "excl");
  testing::write_text(o.where.local / "taken", "original");
  testing::write_text(o.where.local / "local", "replacement");
  auto src = LocalFile::open_read(o.where.local / "local");
  ASSERT_TRUE(src);
  // No ETag means create only. "taken" exists, so the put has to fail, and with "transfer" rather
  // than "conflict".
  auto r = o.files.put("taken", *src, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "transfer");
  // The error alone is not enough: an open that truncated the file before failing would show only
  // in its content.
  EXPECT_EQ(testing::read_text(o.where.local / "taken"), "original");
}

TEST(SftpFiles, FetchRefusesFoldersAndLinks) {
  auto o = testing::open_fresh(Kind::Sftp, "kinds");
  std::filesystem::create_directory(o.where.local / "dir");
  testing::write_text(o.where.local / "file", "x");
  // The link points to a readable regular file, so following it would make the fetch succeed; a
  // conflict shows that the link itself was examined.
  std::filesystem::create_symlink("file", o.where.local / "link");
  auto ignore = [](std::span<const std::uint8_t>) -> std::expected<void, std::error_code> { return {}; };
  for (const char* p : {"dir", "link"}) {
    auto r = o.files.fetch(p, ignore);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().code(), "conflict") << p;
  }
}

TEST(SftpFiles, FetchReadsAFileThatGrowsAfterItsSizeWasRead) {
  auto o = testing::open_fresh(Kind::Sftp, "grow");
  testing::write_text(o.where.local / "growing", std::string(5000, 'a'));
  std::string back;
  bool grown = false;
  auto r = o.files.fetch("growing", [&](std::span<const std::uint8_t> bytes) -> std::expected<void, std::error_code> {
    back.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The file grows once, during the first delivery of data. Without the flag each chunk would
    // append another 70,000 bytes and the fetch might never reach the end.
    if (!grown) {
      // The temporary stream is destroyed at the end of this statement, which flushes the new
      // bytes to the file before the fetch goes on reading.
      std::ofstream(o.where.local / "growing", std::ios::app) << std::string(70'000, 'b');
      grown = true;
    }
    return {};
  });
  ASSERT_TRUE(r && *r);
  // All 75,000 bytes are expected, so the size read at the start may serve as a hint but not as
  // the place to stop.
  EXPECT_EQ(back, std::string(5000, 'a') + std::string(70'000, 'b'));
}

// How many files the server's processes (those of the test user) hold open at `path`, deleted or not.
int server_handles_on(const std::filesystem::path& path) {
  const passwd* user = getpwnam(kw_test_support::peer_value("sshd", "SSHD_USER").c_str());
  if (user == nullptr) {
    ADD_FAILURE() << "no such user";
    // A count is never negative, so the caller's comparison with 0 fails as well.
    return -1;
  }
  int open = 0;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    struct stat st{};
    // Skips processes that ended since the directory was read and those of other users.
    if (::stat(proc.path().c_str(), &st) != 0 || st.st_uid != user->pw_uid) continue;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
      const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
      // Linux appends " (deleted)" to the link target of an unlinked file that is still open,
      // which is how a handle left over after a removal is found. The comparison is textual, so
      // `path` must be spelled as the kernel reports it.
      if (!ec && (target == path.string() || target == path.string() + " (deleted)")) ++open;
    }
  }
  return open;
}

std::expected<void, std::error_code> ignore(std::span<const std::uint8_t>) { return {}; }

// A removal or a move never meets a handle of ours still open on its file, one whose close is queued or on its
// way: servers where an open handle blocks either would refuse the step.
TEST(SftpFiles, NoHandleOfOursIsOpenWhereANameChanges) {
  auto o = testing::open_fresh(Kind::Sftp, "handles");
  auto* s = o.files.sftp();
  ASSERT_NE(s, nullptr);
  const std::vector<std::string> batch{"batch"};
  // The cases run in order and depend on it: the second creates "two.moved", which the third then
  // replaces, hence its `true` as last argument.
  struct Case {
    const char* name;
    std::function<bool()> read;
    std::function<bool()> change;
    const char* after;  // where the file is once its name changed
  } cases[] = {
      {"read, remove", [&] { return s->fetch("one", ignore).has_value(); }, [&] { return s->remove("one").has_value(); },
       "one"},
      {"read, move", [&] { return s->fetch("two", ignore).has_value(); },
       [&] { return s->rename("two", "two.moved", false).has_value(); }, "two.moved"},
      {"read, move over", [&] { return s->fetch("three", ignore).has_value(); },
       [&] { return s->rename("three", "two.moved", true).has_value(); }, "two.moved"},
      {"batch read, remove", [&] { return s->fetch_small(batch, false).results.at(0).has_value(); },
       [&] { return s->remove("batch").has_value(); }, "batch"},
  };
  for (const char* name : {"one", "two", "three", "batch"}) testing::write_text(o.where.local / name, name);
  for (const auto& c : cases) {
    ASSERT_TRUE(c.read()) << c.name;
    ASSERT_TRUE(c.change()) << c.name;
    // A handle left open by the read follows its file, so after a move it shows up under the new
    // name. In "read, move over" a handle on the replaced file would count too, as "two.moved
    // (deleted)".
    EXPECT_EQ(server_handles_on(o.where.local / c.after), 0) << c.name;
  }
}

TEST(SftpFiles, FoldersAreEntriesMarkedAsDirectories) {
  auto o = testing::open_fresh(Kind::Sftp, "list");
  std::filesystem::create_directory(o.where.local / "a");
  std::filesystem::create_directory(o.where.local / "b");
  testing::write_text(o.where.local / "f", "x");
  // A link to a folder must neither be listed among the folders nor pass as one in the check at
  // the end.
  std::filesystem::create_directory_symlink("a", o.where.local / "to-a");
  auto names = o.files.folders();
  ASSERT_TRUE(names);
  // The order of a directory listing is not fixed, so the names are sorted before they are
  // compared.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(o.files.make_folder("c"));
  EXPECT_TRUE(std::filesystem::is_directory(o.where.local / "c"));
  EXPECT_TRUE(o.files.directory("c/d", true));
  EXPECT_TRUE(std::filesystem::is_directory(o.where.local / "c/d"));
  // Even with creation allowed, a file in the folder's place is a conflict and is not replaced.
  auto not_folder = o.files.directory("f", true);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().code(), "conflict");
  auto link = o.files.directory("to-a", false);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code(), "conflict");
}

// A server that accepts the connection and then says nothing: the handshake must give up, not hang the run.
TEST(SftpOpen, SilentServerTimesOut) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0 from the initialiser, so the system picks a free one, which getsockname reads
  // back below.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever calls accept: the kernel completes the TCP connection from the backlog, so the
  // client connects and then waits for an SSH greeting that never comes.
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  Address address{"sftp", "127.0.0.1", ntohs(a.sin_port)};
  // Runs on its own thread so that the wait can be bounded. `address` is declared before the
  // future, whose destructor waits for the task, so the captured reference stays valid.
  auto pending = std::async(std::launch::async, [&] {
    // The fingerprint only has to be well formed; otherwise the user field would be refused as
    // Invalid before any connection.
    return Files::open(address, "", "u|SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "p");
  });
  const auto limit = kSshReplyLimit + std::chrono::seconds(30);
  ASSERT_EQ(pending.wait_for(limit), std::future_status::ready) << "no time limit on the SSH handshake";
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransferError::Kind::Remote);
  // Closing the listener any earlier would break the connection, and the open would fail for that
  // instead of running into its time limit.
  close(listener);
}

}  // namespace
}  // namespace kw_storage::direct::files
