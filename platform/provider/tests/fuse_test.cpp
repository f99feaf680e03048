// The FUSE host and kelpwick-provider against a provider socket of the test's own that scripts the tree, the
// feed and the fetch answers (including answers cut short, which a real application produces only when it dies
// mid-way): the mount's listing and attributes, content and its proof by size and attribute, one fetch for
// opens at once, a signal showing a new entry, removal unmounting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "platform/provider/fuse_host.hpp"
#include "platform/provider/socket/server.hpp"
#include "platform/provider/xattr.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
namespace pv = kw_platform::provider;
namespace ps = kw_platform::provider::socket;
using json = kw_base::json::Value;

namespace {

const std::string kTask = "00112233445566778899aabbccddeeff";

// Builds bytes that depend on item and offset, so a wrong item or a misplaced chunk shows up in a
// comparison. For id 2 the text starts "cjq": offsets 0, 1 and 2 give 2, 9 and 16 after 'a'. The
// pattern repeats after 26 bytes, since 7 and 26 share no factor.
std::string content_of(std::uint64_t id, std::uint64_t size) {
  std::string s(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + id) % 26);
  return s;
}

// The application's side, scripted.
struct App {
  struct Node {
    std::uint64_t id, parent;
    std::string path, name;
    bool folder;
    std::uint64_t size;
    std::int64_t modified;
  };
  // Guards the script's state, which the server's workers read in answer() while a test thread
  // changes it.
  std::mutex mutex;
  std::condition_variable cv;
  // Kept in the order of adding. Children are paged by id, so nodes have to be added with rising
  // ids, or a page cut at 50 could skip a lower one.
  std::vector<Node> nodes;
  // Append-only: an entry's sequence is its index plus one, which lets the size serve as the
  // anchor.
  std::vector<json> changes;
  int fetches = 0;
  std::string cut;       // "": whole answers; "half", "lead-only", "none", "extra"
  bool hold = false;     // fetches wait until released
  std::set<std::uint64_t> bad;

  // A folder is marked by a null number; a file carries 1.
  json record(const Node& n) {
    json v = json::object();
    v["id"] = n.id;
    v["parent"] = n.parent;
    v["path"] = n.path;
    v["name"] = n.name;
    v["number"] = n.folder ? json() : json(1);
    v["size"] = n.size;
    v["modified"] = n.modified;
    v["downloaded"] = nullptr;
    v["accessed"] = nullptr;
    return v;
  }
  // Adds the node and its change under one lock, so no request sees one without the other. The
  // sequence is taken before the push: the three nodes of SetUp get 1, 2 and 3, and a fourth added
  // later gets 4.
  void add(Node n) {
    std::lock_guard lock(mutex);
    nodes.push_back(n);
    json c = json::object();
    c["sequence"] = changes.size() + 1;
    c["item"] = n.id;
    c["parent"] = n.parent;
    c["removed"] = nullptr;
    c["record"] = record(n);
    changes.push_back(c);
  }
  // Runs on a worker of the server. Returning false closes the connection, which the other side
  // sees as a failure, while an empty array is a valid answer meaning nothing matched.
  bool answer(const ps::Request& r, ps::Connection& c) {
    std::unique_lock lock(mutex);
    if (r.task != kTask) return false;
    json out = json::array();
    // The anchor is the last sequence given out. After SetUp it is 3, so asking for changes after
    // 3 yields an empty array until another node is added.
    if (r.op == "anchor") return c.write(std::to_string(changes.size()));
    if (r.op == "item" || r.op == "children") {
      // An item is matched by id alone. Children are matched by parent and by an id above `after`,
      // at most 50 to an answer, so a caller continues from the last id it received.
      for (const auto& n : nodes)
        if ((r.op == "item" ? n.id == r.item : n.parent == r.item && n.id > r.after) && out.size() < 50)
          out.push_back(record(n));
    } else if (r.op == "changes") {
      for (const auto& ch : changes)
        if (ch["sequence"].get<std::uint64_t>() > r.after && out.size() < 50) out.push_back(ch);
    } else if (r.op == "fetch") {
      // Counted before the wait, so a test can see that a fetch has begun while it is still held.
      ++fetches;
      // The wait gives up the mutex, which lets a test clear `hold` and lets other requests be
      // answered meanwhile.
      cv.wait(lock, [&] { return !hold; });
      for (const auto& n : nodes) {
        if (n.id != r.item || n.folder) continue;
        auto body = content_of(n.id, n.size);
        if (cut == "none") return false;
        if (!c.write("Y")) return false;
        if (cut == "lead-only") return false;
        // The write comes first, then false is returned: the lead byte and 150000 of the 300000
        // bytes are out before the connection closes.
        if (cut == "half") return c.write(body.substr(0, body.size() / 2)) && false;
        // One byte more than the record's size, in an answer that otherwise succeeds.
        if (cut == "extra") body += "!";
        return c.write(body);
      }
      return false;
    } else {
      return false;
    }
    return c.write(kw_base::json::dump(out));
  }
};

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Fixture : ::testing::Test {
  fs::path data, sock_dir;
  App app;
  std::unique_ptr<ps::Server> server;
  std::unique_ptr<pv::FuseHost> host;

  void SetUp() override {
    // The skip leaves SetUp here, yet TearDown still runs, with both pointers null and sock_dir
    // empty.
    if (!pv::FuseHost::fuse_available()) GTEST_SKIP() << "no FUSE here (/dev/fuse or fusermount3 missing)";
    data = kw_test_support::scratch("provider-fuse");
    // mkdtemp writes the chosen name into this array, so it cannot be a literal. The folder sits
    // directly in /tmp because a Unix socket path has to fit a short fixed field.
    char tmpl[] = "/tmp/kw-fuse-XXXXXX";
    sock_dir = ::mkdtemp(tmpl);
    app.add({1, 0, "docs", "docs", true, 0, 1700000000});
    app.add({2, 1, "docs/report.txt", "report.txt", false, 300000, 1700000100});
    app.add({3, 0, "empty.bin", "empty.bin", false, 0, 1600000000});
    // The callback reaches into this fixture's app, so the server is started only once the first
    // nodes are in place.
    auto s = ps::Server::start(sock_dir / "kw.sock",
                               [this](const ps::Request& r, ps::Connection& c) { return app.answer(r, c); });
    ASSERT_EQ(s.started, ps::Started::Serving);
    server = std::move(s.server);
    host = std::make_unique<pv::FuseHost>(data, sock_dir / "kw.sock", KW_PROVIDER_EXE);
    ASSERT_EQ(host->register_domain({kTask, "My/Photos"}, pv::Clock::now() + pv::kDomainLimit), pv::Registered::Yes);
  }
  void TearDown() override {
    // The host goes first, while the socket behind its mount is still served.
    host.reset();
    server.reset();
    if (!sock_dir.empty()) fs::remove_all(sock_dir);
  }
  fs::path root() { return host->registry().mount_point(kTask); }
};

TEST_F(Fixture, ListsTheTreeWithItsAttributesAndServesContentProvenByAttribute) {
  EXPECT_EQ(host->enabled(kTask), 1);
  EXPECT_TRUE(pv::mounted(root()));
  // The user's link carries the task name, made one safe file name.
  EXPECT_EQ(fs::read_symlink(data / "provider" / "places" / "My_Photos"), root());

  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(root())) top.insert(e.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{"docs", "empty.bin"}));
  struct stat st{};
  ASSERT_EQ(::stat((root() / "docs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0555u);
  // The inode is the item id plus one: docs is item 1 and report.txt, item 2, has inode 3. That
  // leaves inode 1, FUSE's root, for item 0.
  EXPECT_EQ(st.st_ino, 2u);
  ASSERT_EQ(::stat((root() / "docs/report.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
  EXPECT_EQ(st.st_size, 300000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000100);
  EXPECT_EQ(st.st_ino, 3u);

  EXPECT_EQ(slurp(root() / "docs/report.txt"), content_of(2, 300000));
  EXPECT_EQ(slurp(root() / "empty.bin"), "");
  char attr[128] = {};
  auto n = ::getxattr((root() / "docs/report.txt").c_str(), pv::kItemAttribute, attr, sizeof attr);
  // getxattr returns a length and adds no terminator. A failure gives -1, which becomes an empty
  // string and fails the comparison.
  EXPECT_EQ(std::string(attr, n > 0 ? n : 0), kTask + ":2");

  // Nothing can be written.
  EXPECT_LT(::open((root() / "docs/report.txt").c_str(), O_WRONLY), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_LT(::open((root() / "new.txt").c_str(), O_WRONLY | O_CREAT, 0644), 0);
  EXPECT_EQ(errno, EROFS);

  const auto deadline = pv::Clock::now() + pv::kDomainLimit;
  auto found = host->resolve(kTask, 2, "docs/report.txt", 300000, false, deadline);
  EXPECT_EQ(found.kind, pv::Resolved::Kind::Found);
  EXPECT_EQ(found.path, root() / "docs/report.txt");
  // Being one byte off in size is a failure. So is the next line's item 3 at this path: the size
  // matches, but the attribute names item 2.
  EXPECT_EQ(host->resolve(kTask, 2, "docs/report.txt", 299999, false, deadline).kind, pv::Resolved::Kind::Failed);
  EXPECT_EQ(host->resolve(kTask, 3, "docs/report.txt", 300000, false, deadline).kind, pv::Resolved::Kind::Failed);
  // A path that is absent may still appear, so it is kept apart from a path that holds the wrong
  // thing.
  EXPECT_EQ(host->resolve(kTask, 9, "docs/later.txt", 1, false, deadline).kind, pv::Resolved::Kind::NotYet);
  EXPECT_EQ(host->resolve(kTask, 0, "", 0, false, deadline).path, root());
}

TEST_F(Fixture, OpensAtOnceShareOneFetch) {
  {
    std::lock_guard lock(app.mutex);
    app.hold = true;
  }
  const auto file = root() / "docs/report.txt";
  int fa = -1, fb = -1;
  std::thread first([&] { fa = ::open(file.c_str(), O_RDONLY); });
  // The lock is dropped on each pass, so the worker can get in to count its fetch; once the worker
  // waits on `hold`, the mutex is free again.
  for (bool started = false; !started;) {  // the first open's fetch is under way and held
    std::lock_guard lock(app.mutex);
    started = app.fetches > 0;
  }
  // The second open comes while the first fetch runs (or, at the latest, while its handle is still open).
  std::thread second([&] { fb = ::open(file.c_str(), O_RDONLY); });
  {
    std::lock_guard lock(app.mutex);
    app.hold = false;
  }
  app.cv.notify_all();
  first.join();
  second.join();
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  // Both handles are read from offset 0, so the one that shared the fetch must have the full
  // content too.
  for (int fd : {fa, fb}) {
    std::string got(300000, '\0');
    EXPECT_EQ(::pread(fd, got.data(), got.size(), 0), 300000);
    EXPECT_EQ(got, content_of(2, 300000));
    ::close(fd);
  }
  EXPECT_EQ(app.fetches, 1);
}

// The record promises 300000 bytes. The four cuts deliver 150000, none after the lead byte,
// nothing at all, and 300001; in each case open itself has to fail, before a reader could get
// wrong bytes.
TEST_F(Fixture, AnAnswerOfAnyOtherLengthFailsTheOpen) {
  for (std::string cut : {"half", "lead-only", "none", "extra"}) {
    {
      std::lock_guard lock(app.mutex);
      app.cut = cut;
    }
    int fd = ::open((root() / "docs/report.txt").c_str(), O_RDONLY);
    EXPECT_LT(fd, 0) << cut;
    EXPECT_EQ(errno, EIO) << cut;
    if (fd >= 0) ::close(fd);
  }
  std::lock_guard lock(app.mutex);
  app.cut.clear();
}

TEST_F(Fixture, ASignalShowsANewEntryAndRemovalUnmounts) {
  std::set<std::string> before;
  for (const auto& e : fs::directory_iterator(root() / "docs")) before.insert(e.path().filename());
  EXPECT_EQ(before, (std::set<std::string>{"report.txt"}));
  // Asks for the name before it exists, so the checks after the signal also cover a name that was
  // already looked up and not found.
  EXPECT_FALSE(fs::exists(root() / "docs/later.txt"));
  app.add({4, 1, "docs/later.txt", "later.txt", false, 10, 1700000200});
  // The listing is read straight after this returns, with no wait, so the new entry must be
  // visible by then.
  ASSERT_TRUE(host->signal(kTask, pv::Clock::now() + pv::kDomainLimit));
  std::set<std::string> after;
  for (const auto& e : fs::directory_iterator(root() / "docs")) after.insert(e.path().filename());
  EXPECT_EQ(after, (std::set<std::string>{"report.txt", "later.txt"}));
  EXPECT_EQ(slurp(root() / "docs/later.txt"), content_of(4, 10));

  ASSERT_TRUE(host->remove(kTask));
  EXPECT_FALSE(pv::mounted(root()));
  EXPECT_EQ(host->enabled(kTask), -1);
  // is_symlink looks at the link itself; exists would follow it and report a dangling link as
  // absent.
  EXPECT_FALSE(fs::is_symlink(data / "provider" / "places" / "My_Photos"));
  EXPECT_FALSE(host->signal(kTask, pv::Clock::now() + pv::kDomainLimit));
}

// Each host lacks one requirement: the first has no socket path, the second names a program that
// does not exist. A refused registration must leave enabled at -1, as if it had not been tried.
TEST(FuseHost, WithoutASocketOrExecutableNothingRegisters) {
  auto data = kw_test_support::scratch("provider-fuse-off");
  pv::FuseHost none(data, std::nullopt, KW_PROVIDER_EXE);
  EXPECT_EQ(none.enabled(kTask), -1);
  EXPECT_EQ(none.register_domain({kTask, "x"}, pv::Clock::now() + std::chrono::seconds(5)), pv::Registered::No);
  pv::FuseHost missing(data, data / "kw.sock", data / "no-such-program");
  EXPECT_EQ(missing.register_domain({kTask, "x"}, pv::Clock::now() + std::chrono::seconds(5)), pv::Registered::No);
  EXPECT_EQ(missing.enabled(kTask), -1);
}

TEST(FuseHost, TaskNamesBecomeOneSafeFileName) {
  // Separators, control characters and a leading dot become "_", a trailing space is dropped, an
  // empty name becomes "_" and 300 bytes are cut to 200. The length 3 is given because a plain
  // literal would end at the NUL.
  struct Case {
    std::string in, out;
  } cases[] = {{"Photos", "Photos"}, {"a/b", "a_b"}, {".hidden", "_hidden"}, {"", "_"},
               {std::string("x\0y", 3), "x_y"}, {"tab\there ", "tab_here"}, {std::string(300, 'n'), std::string(200, 'n')}};
  for (const auto& c : cases) EXPECT_EQ(pv::FuseHost::sanitised(c.in), c.out) << c.in;
}

}  // namespace
