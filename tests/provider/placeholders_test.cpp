// Released files of a real backup on the SFTP peer, seen through the placeholder file system: the mount lists
// them with their sizes and times, a file opened there is the backed-up file (by digest), opens at once share
// one fetch, an answer cut short fails the open instead of giving a shorter file, a later release shows up
// after its signal, and removing the domain unmounts it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "apps/desktop/shell/app/fake_desktop.hpp"
#include "apps/desktop/shell/smart/provider.hpp"
#include "apps/desktop/shell/smart/release.hpp"
#include "apps/desktop/shell/smart/socket/socket.hpp"
#include "backup/smart/smart.hpp"
#include "backup/workspace.hpp"
#include "base/blake3.hpp"
#include "platform/provider/fuse_host.hpp"
#include "tests/storage/targets.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
namespace ks = kw_backup::smart;
namespace ps = kw_platform::provider::socket;
namespace pv = kw_platform::provider;
namespace ret = kw_engine::retention;
using kw_backup::Workspace;
using kw_storage_test::Peer;

namespace {

// Released files go to the Trash of a private home.
const fs::path& home_root = kw_test_support::home_for_all_tests("placeholder-home", [](const fs::path&) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
});

// Seconds since the epoch, given to each source file as its access and modification time. It lies
// far more than 30 days back, the age the release policy below works with, and the mount has to
// report it unchanged.
constexpr std::int64_t kTime = 1577836800;

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  // utimensat takes the access time first, then the modification time. The times are set after the
  // stream above has closed, since a later flush would move the modification time again.
  timespec t[2] = {{kTime, 0}, {kTime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const kw_storage_test::Row& sftp_row() {
  for (const auto& r : kw_storage_test::rows())
    if (r.peer == Peer::Sftp) return r;
  std::abort();
}

class Placeholders : public ::testing::Test {
 protected:
  // Builds the chain in order of need: the source files, a task with one finished backup, the
  // socket server, then the mount host that is given the server's socket path.
  void SetUp() override {
    // GTEST_SKIP leaves SetUp but TearDown still runs, which is why TearDown tests host_ and
    // sock_dir_ before using them.
    if (!pv::FuseHost::fuse_available()) GTEST_SKIP() << "no FUSE here (/dev/fuse or fusermount3 missing)";
    base_ = fs::canonical(kw_test_support::scratch("placeholders"));
    data_ = base_ / "data";
    auto ws = Workspace::open(data_);
    ASSERT_TRUE(ws);
    ws_.emplace(std::move(*ws));
    sftp_.emplace(sftp_row());
    src_ = base_ / "src";
    files_ = {{"a.txt", "alpha"},
              {"deep/b.bin", kw_storage_test::pattern(3000000)},
              {"deep/er/c.txt", "gamma"}};
    for (const auto& [p, c] : files_) write(src_ / p, c);

    const auto e = sftp_->endpoint();
    const std::string target = *ws_->id();
    ASSERT_TRUE(ws_->db().run("INSERT INTO targets VALUES (?1, ?2, ?3, ?4, ?5, 1, NULL)", target, e.name, e.unc,
                              static_cast<int>(e.port), e.username));
    // The slash in the task name matters: the link under places is expected as "Docs_2020", one
    // name and not a nested folder.
    auto id = ws_->create_with_retention("Docs/2020", src_, target, kw_backup::schedule::Manual{},
                                         ret::Retention{ret::OnDelete::keep(), ret::OnChange::All});
    ASSERT_TRUE(id) << id.error().code();
    task_ = *id;
    smart::install_credentials(app_, loader());
    auto run = ws_->run_controlled(task_, {}, loader(), [](const kw_backup::Progress&) -> kw_backup::Result<void> {
      return {};
    });
    ASSERT_TRUE(run) << run.error().code();
    // mkdtemp fills in the X characters in place, so this must be a writable array. The short
    // folder also keeps the socket path within the roughly 100 bytes a Unix socket address can
    // hold.
    char tmpl[] = "/tmp/kw-place-XXXXXX";
    sock_dir_ = ::mkdtemp(tmpl);
    // The application's own answers, with fetches counted and, when asked, cut half-way as by a crash.
    auto s = ps::Server::start(sock_dir_ / "kw.sock", [this](const ps::Request& r, ps::Connection& c) {
      // Only fetches are counted or cut; listings and other questions go straight to the
      // application's own answer.
      if (r.op != "fetch") return smart::socket::answer(app_, data_, r, c);
      ++fetches_;
      if (!cut_) return smart::socket::answer(app_, data_, r, c);
      auto ws = Workspace::open(data_);
      auto file = ws->smart_fetch(r.task, r.item, loader());
      if (!file) return false;
      // lseek to the end yields the size, so 3000000 bytes become a buffer of 1500000. pread is
      // given offset 0 and so does not depend on the position lseek left at the end.
      std::string half(static_cast<std::size_t>(::lseek(file->get(), 0, SEEK_END) / 2), '\0');
      ::pread(file->get(), half.data(), half.size(), 0);
      // The lead byte goes out before the half content, so the client sees an answer that began
      // and then stopped, not a refusal.
      c.write("Y");
      c.write(half);
      return false;
    });
    ASSERT_EQ(s.started, ps::Started::Serving);
    server_ = std::move(s.server);
    host_ = std::make_shared<pv::FuseHost>(data_, sock_dir_ / "kw.sock", KW_PROVIDER_EXE);
    smart::install_host(app_, host_);
    // Set by hand because the fixture starts ps::Server directly instead of going through
    // smart::socket::start.
    pv::serving().store(true);
  }
  void TearDown() override {
    // The mount goes first, while the server behind it still answers; then the server stops, and
    // only then is the folder of its socket deleted.
    if (host_) host_->remove(task_);
    server_.reset();
    if (!sock_dir_.empty()) fs::remove_all(sock_dir_);
  }

  kw_backup::CredentialLoader loader() {
    // Captures the fixture, so the loader must not be called once the fixture is gone. The name it
    // is asked for is ignored, as there is one target.
    return [this](std::string_view) -> kw_backup::Result<std::string> { return sftp_->password(); };
  }

  // A manual release of the given paths through the domain, as the page asks for it: the files go to the Trash
  // once their placeholders are reachable through the mount.
  std::string release(std::vector<std::string> paths) {
    // Only the first release of a test sets a policy. Setting one takes the token of a preview
    // made with the same days and basis, so a preview comes first.
    if (!ws_->smart_policy(task_).value()) {
      ks::Policy p{ks::Basis::Modified, 30, false, 7, 0, std::nullopt};
      auto page = ws_->smart_preview(task_, p.days, p.basis, 0, false);
      if (!page) return std::string(page.error().code());
      if (auto r = ws_->set_smart_policy(task_, p, page->token); !r) return std::string(r.error().code());
    }
    // A new preview supplies the release's own token; the one above went into setting the policy.
    auto page = ws_->smart_preview(task_, 30, ks::Basis::Modified, 0, false);
    if (!page) return std::string(page.error().code());
    auto r = smart::release(app_, *ws_, task_, ks::ReleaseRequest{page->token, std::move(paths), 0});
    if (!r) return std::string(r.error().code());
    // Empty when every path was released, otherwise entries such as "a.txt=code ", so a single
    // comparison with "" shows each failure.
    std::string failed;
    for (auto& [path, code] : *r) failed += path + "=" + code + " ";
    return failed;
  }

  fs::path root() { return host_->registry().mount_point(task_); }

  std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename());
    return out;
  }

  kw_shell::App app_{std::make_shared<kw_shell::FakeDesktop>(), {"kelpwick"}};
  fs::path base_, data_, src_, sock_dir_;
  std::map<std::string, std::string> files_;
  // Optional because it can only be built in SetUp, after the FUSE check.
  std::optional<Workspace> ws_;
  std::optional<kw_storage_test::Target> sftp_;
  std::string task_;
  std::unique_ptr<ps::Server> server_;
  std::shared_ptr<pv::FuseHost> host_;
  // Atomic, as is cut_, because the server's handler and the test body may use them from different
  // threads.
  std::atomic<int> fetches_{0};
  std::atomic<bool> cut_{false};
};

TEST_F(Placeholders, ReleasedFilesAreListedAndReadThroughTheMount) {
  ASSERT_EQ(release({"a.txt", "deep/b.bin", "deep/er/c.txt"}), "");
  for (const auto& [p, c] : files_) EXPECT_FALSE(fs::exists(src_ / p)) << p;  // in the Trash now

  EXPECT_EQ(fs::read_symlink(data_ / "provider" / "places" / "Docs_2020"), root());
  EXPECT_EQ(names(root()), (std::set<std::string>{"a.txt", "deep"}));
  EXPECT_EQ(names(root() / "deep"), (std::set<std::string>{"b.bin", "er"}));
  for (const auto& [p, c] : files_) {
    struct stat st{};
    // stat comes before the hash, so size and time are checked before this loop opens the file for
    // its content.
    ASSERT_EQ(::stat((root() / p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_size, static_cast<off_t>(c.size())) << p;
    EXPECT_EQ(st.st_mtim.tv_sec, kTime) << p;
    EXPECT_EQ(st.st_mode, S_IFREG | 0444u) << p;
    EXPECT_EQ(kw_base::blake3::hash_file(root() / p).value(), kw_base::blake3::hash(c)) << p;
  }

  // Two programs opening the large file at once: one download.
  fetches_ = 0;
  // The hash loop already fetched this file once and closed it. An expected count of 1, not 0,
  // means a new open after the last close fetches again, while the two opens share that fetch.
  const auto big = root() / "deep/b.bin";
  int fa = -1, fb = -1;
  std::thread first([&] { fa = ::open(big.c_str(), O_RDONLY); });
  std::thread second([&] { fb = ::open(big.c_str(), O_RDONLY); });
  first.join();
  second.join();
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  EXPECT_EQ(fetches_, 1);
  for (int fd : {fa, fb}) {
    std::string got(files_["deep/b.bin"].size(), '\0');
    EXPECT_EQ(::pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
    EXPECT_TRUE(got == files_["deep/b.bin"]);
    ::close(fd);
  }
}

TEST_F(Placeholders, AFetchCutShortFailsTheOpenAndALaterReleaseAppearsAfterItsSignal) {
  ASSERT_EQ(release({"deep/b.bin"}), "");
  EXPECT_EQ(names(root()), (std::set<std::string>{"deep"}));
  EXPECT_EQ(names(root() / "deep"), (std::set<std::string>{"b.bin"}));

  cut_ = true;
  const auto big = root() / "deep/b.bin";
  // The open itself must fail: a program given a descriptor here could take 1500000 bytes for the
  // whole file.
  int fd = ::open(big.c_str(), O_RDONLY);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, EIO);
  if (fd >= 0) ::close(fd);
  cut_ = false;
  // The same path opens normally once answers are whole again, so a failed fetch must not be
  // remembered.
  EXPECT_TRUE(read(big) == files_["deep/b.bin"]);

  // The kernel has seen both folders; the next release is shown after the release's own signal.
  ASSERT_EQ(release({"a.txt", "deep/er/c.txt"}), "");
  EXPECT_EQ(names(root()), (std::set<std::string>{"a.txt", "deep"}));
  EXPECT_EQ(names(root() / "deep"), (std::set<std::string>{"b.bin", "er"}));
  EXPECT_EQ(read(root() / "deep/er/c.txt"), "gamma");

  ASSERT_TRUE(host_->remove(task_));
  EXPECT_FALSE(pv::mounted(root()));
  EXPECT_FALSE(fs::is_symlink(data_ / "provider" / "places" / "Docs_2020"));
  // -1 is the answer for a task whose domain has been removed.
  EXPECT_EQ(host_->enabled(task_), -1);
}

TEST_F(Placeholders, ASecondServerDoesNotServeAndTheFlagStaysWithTheFirst) {
  kw_shell::App other(std::make_shared<kw_shell::FakeDesktop>(), {"kelpwick"});
  // The fixture's server already holds this socket, so the second start must report false and
  // leave the other application without a host.
  EXPECT_FALSE(smart::socket::start(other, data_, sock_dir_ / "kw.sock", KW_PROVIDER_EXE));
  EXPECT_EQ(smart::host_of(other), nullptr);
  EXPECT_FALSE(smart::socket::start(other, data_, std::nullopt, KW_PROVIDER_EXE));
  // The socket lives in the user's runtime folder, and nowhere without one.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because the setenv and unsetenv calls below may invalidate the pointer from getenv.
  // Afterwards saved only tells whether the variable was set at all, so an empty value is restored
  // as empty.
  const std::string before = saved ? saved : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(smart::socket::path());
  ::setenv("XDG_RUNTIME_DIR", sock_dir_.c_str(), 1);
  EXPECT_EQ(smart::socket::path(), sock_dir_ / "app.kelpwick.desktop" / "kw.sock");
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  // An unknown item: nothing at all, not even the lead byte.
  EXPECT_FALSE(ps::ask_text(sock_dir_ / "kw.sock", {"fetch", task_, 999, 0}, std::chrono::milliseconds(60000)));
  EXPECT_EQ(ps::ask_text(sock_dir_ / "kw.sock", {"anchor", task_, 0, 0}, std::chrono::milliseconds(60000)), "0");
  // Nothing has been released in this test, so a known task answers with an empty list, whereas
  // the unknown task "0000" below gets no answer.
  EXPECT_EQ(ps::ask_text(sock_dir_ / "kw.sock", {"children", task_, 0, 0}, std::chrono::milliseconds(60000)), "[]");
  EXPECT_FALSE(ps::ask_text(sock_dir_ / "kw.sock", {"children", "0000", 0, 0}, std::chrono::milliseconds(60000)));
}

}  // namespace
