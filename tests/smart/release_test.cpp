// Releasing and bringing back files of a real backup on the SFTP peer: nothing local leaves before the stored
// copy was read back equal, and a file that comes back is the file that left, byte for byte.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "apps/desktop/shell/app/fake_desktop.hpp"
#include "apps/desktop/shell/organizer/trash.hpp"
#include "apps/desktop/shell/smart/provider.hpp"
#include "apps/desktop/shell/commands/commands.hpp"
#include "apps/desktop/shell/smart/commands.hpp"
#include "apps/desktop/shell/smart/release.hpp"
#include "apps/desktop/shell/dispatch/dispatch.hpp"
#include "backup/smart/trashed.hpp"
#include <future>
#include "backup/smart/smart.hpp"
#include "backup/workspace.hpp"
#include "platform/provider/scripted.hpp"
#include "tests/storage/targets.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
namespace ks = kw_backup::smart;
namespace ret = kw_engine::retention;
using kw_backup::Workspace;
using kw_base::json::Value;
using kw_storage_test::Peer;
using kw_storage_test::Row;

namespace {

const fs::path& home_root = kw_test_support::home_for_all_tests("smart-home", [](const fs::path&) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
});

const Row& row(Peer p) {
  for (const auto& r : kw_storage_test::rows())
    if (r.peer == p) return r;
  std::abort();
}

void write(const fs::path& p, const std::string& content, std::int64_t mtime = 1577836800) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), 0640);
  timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string code(const kw_backup::Result<ks::ReleaseResult>& r) {
  if (!r) return std::string(r.error().code());
  std::string s;
  for (auto& [p, c] : *r) s += p + "=" + c + " ";
  return s;
}

class Smart : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = kw_test_support::scratch("smart");
    auto ws = Workspace::open(base_ / "data");
    ASSERT_TRUE(ws);
    ws_.emplace(std::move(*ws));
    sftp_.emplace(row(Peer::Sftp));
    src_ = fs::canonical(base_) / "src";
    write(src_ / "a.txt", "alpha");
    write(src_ / "deep/b.bin", kw_storage_test::pattern(300000));
    write(src_ / "deep/er/c.txt", "gamma");
    task_ = add_task(*sftp_, "Docs");
  }

  std::string add_target(const kw_storage_test::Target& target) {
    const auto e = target.endpoint();
    std::string id = *ws_->id();
    EXPECT_TRUE(ws_->db().run("INSERT INTO targets VALUES (?1, ?2, ?3, ?4, ?5, 1, NULL)", id, e.name, e.unc,
                              static_cast<int>(e.port), e.username));
    passwords_[id] = target.password();
    return id;
  }

  std::string add_task(const kw_storage_test::Target& target, const std::string& name) {
    auto id = ws_->create_with_retention(name, src_, add_target(target), kw_backup::schedule::Manual{},
                                         ret::Retention{ret::OnDelete::keep(), ret::OnChange::All});
    EXPECT_TRUE(id) << id.error().code();
    auto run = ws_->run_controlled(*id, {}, loader(), [](const kw_backup::Progress&) -> kw_backup::Result<void> { return {}; });
    EXPECT_TRUE(run) << run.error().code();
    return *id;
  }

  kw_backup::CredentialLoader loader() {
    return [this](std::string_view target) -> kw_backup::Result<std::string> { return passwords_.at(std::string(target)); };
  }

  // Stores a policy through the token of its first page.
  void policy(ks::Policy p) {
    auto page = ws_->smart_preview(task_, p.days, p.basis, 0, false);
    ASSERT_TRUE(page) << page.error().code();
    auto r = ws_->set_smart_policy(task_, p, page->token);
    ASSERT_TRUE(r) << r.error().code();
  }

  // A manual release of the given paths of the first page.
  kw_backup::Result<ks::ReleaseResult> release(std::vector<std::string> paths,
                                               const Workspace::BeforeRemoval& before = {}) {
    auto p = ws_->smart_policy(task_).value();
    auto page = ws_->smart_preview(task_, p->days, p->basis, 0, false);
    if (!page) return kw_backup::fail(page.error());
    return ws_->smart_release(
        task_, ks::ReleaseRequest{page->token, std::move(paths), 0}, loader(),
        before ? before : Workspace::BeforeRemoval([](std::uint64_t) -> kw_backup::Result<void> { return {}; }),
        [](const fs::path& p) { return organizer::trash(p); });
  }

  std::int64_t count(const std::string& sql) {
    auto db = ks::index(*ws_, ws_->task(task_).value()).value();
    return db.scalar(sql).value().value_or(-1);
  }

  std::string stored(const std::string& rel) {
    return sftp_->get(ws_->task(task_)->destination + "/" + rel).value_or("<missing>");
  }

  fs::path base_, src_;
  std::optional<Workspace> ws_;
  std::optional<kw_storage_test::Target> sftp_;
  std::map<std::string, std::string> passwords_;
  std::string task_;
};

const ks::Policy kManual{ks::Basis::Modified, 30, false, 7, 0, std::nullopt};

TEST_F(Smart, ReleaseMovesVerifiedFilesToTheTrashAndCheckoutBringsThemBack) {
  policy(kManual);
  const std::string original = read(src_ / "deep/b.bin");
  auto r = release({"deep/b.bin", "a.txt"});
  ASSERT_EQ(code(r), "");
  // The local copies are in the Trash, the stored copies equal them, placeholders stand in their place.
  EXPECT_FALSE(fs::exists(src_ / "deep/b.bin"));
  EXPECT_EQ(read(home_root / "share/Trash/files/b.bin"), original);
  EXPECT_EQ(kw_base::blake3::hash(stored("deep/b.bin")), kw_base::blake3::hash(original));
  auto items = ws_->smart_items(task_, std::nullopt, 0, std::nullopt).value();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(ws_->has_managed_files(ws_->task(task_).value()).value());
  // The feed: a.txt, then deep and deep/b.bin.
  auto changes = ws_->smart_changes(task_, 0).value();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(ws_->smart_anchor(task_).value(), changes.back().sequence);
  // Switching off is refused while placeholders exist.
  EXPECT_EQ(ws_->set_smart_policy(task_, std::nullopt, "").error().code(), "managedFiles");

  // Checkout: byte for byte, with its mode and modification time, and the placeholder gone.
  const auto b = std::find_if(items.begin(), items.end(), [](auto& i) { return i.path == "deep/b.bin"; });
  fs::remove_all(src_ / "deep");  // its folders are recreated
  auto back = ws_->smart_checkout(task_, b->id, loader());
  ASSERT_TRUE(back) << back.error().code();
  EXPECT_EQ(read(src_ / "deep/b.bin"), original);
  struct stat st {};
  ASSERT_EQ(::stat((src_ / "deep/b.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1577836800);
  EXPECT_EQ(ws_->smart_items(task_, std::nullopt, 0, b->id)->size(), 0u);
  EXPECT_EQ(count("SELECT until > strftime('%s','now') + 6 * 86400 FROM smart_keep WHERE path = 'deep/b.bin'"), 1);
  // A checked-out file stays local: it is no candidate any more.
  auto page = ws_->smart_preview(task_, 30, ks::Basis::Modified, 0, false).value();
  for (auto& c : page.files) EXPECT_NE(c.path, "deep/b.bin");

  // Over an identical file: nothing is downloaded (the stored copy is gone and it still succeeds).
  const auto a = std::find_if(items.begin(), items.end(), [](auto& i) { return i.path == "a.txt"; });
  write(src_ / "a.txt", "alpha");
  sftp_->erase(ws_->task(task_)->destination + "/a.txt");
  auto same = ws_->smart_checkout(task_, a->id, loader());
  ASSERT_TRUE(same) << same.error().code();
  EXPECT_FALSE(ws_->has_managed_files(ws_->task(task_).value()).value());
}

TEST_F(Smart, CheckoutRefusesADifferentFileAndAFailedOneLeavesNothing) {
  policy(kManual);
  ASSERT_EQ(code(release({"a.txt", "deep/er/c.txt"})), "");
  auto items = ws_->smart_items(task_, std::nullopt, 0, std::nullopt).value();
  ASSERT_EQ(items.size(), 2u);
  // Something else now lies at a.txt: "changed", both the file and the placeholder stay.
  write(src_ / "a.txt", "other");
  auto taken = ws_->smart_checkout(task_, items[0].id, loader());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), "changed");
  EXPECT_EQ(read(src_ / "a.txt"), "other");
  EXPECT_EQ(ws_->smart_items(task_, std::nullopt, 0, items[0].id)->size(), 1u);
  // The stored copy was altered: the download fails its digest and no temporary file stays in the folder.
  sftp_->put(ws_->task(task_)->destination + "/deep/er/c.txt", "GAMMA");
  auto bad = ws_->smart_checkout(task_, items[1].id, loader());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "checksum");
  EXPECT_TRUE(fs::is_empty(src_ / "deep/er"));
}

TEST_F(Smart, EveryLookCanStopARelease) {
  policy(kManual);
  // The stored copy is altered behind the program's back: refused, the local file stays.
  sftp_->put(ws_->task(task_)->destination + "/a.txt", "ALPHA");
  // The file is written to between the first looks and its removal: "changed", its placeholder withdrawn.
  auto r = release({"a.txt", "deep/er/c.txt"}, [&](std::uint64_t) -> kw_backup::Result<void> {
    write(src_ / "deep/er/c.txt", "gamma");  // same bytes and time, but a new status-change time
    return {};
  });
  EXPECT_EQ(code(r), "a.txt=checksum deep/er/c.txt=changed ");
  EXPECT_EQ(read(src_ / "a.txt"), "alpha");
  EXPECT_EQ(read(src_ / "deep/er/c.txt"), "gamma");
  EXPECT_EQ(count("SELECT count(*) FROM smart_items"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM smart_changes WHERE deleted = 1"), 3);
  // A selection that is not on the page, or an empty one: nothing happens.
  EXPECT_EQ(code(release({"nothere"})), "previewChanged");
  EXPECT_EQ(code(release({})), "previewChanged");
}

TEST_F(Smart, ADomainSwitchedOffMidwayStopsTheLoopWithEarlierFilesReleased) {
  policy(kManual);
  auto app = std::make_unique<kw_shell::App>(std::make_shared<kw_shell::FakeDesktop>(), std::vector<std::string>{"kelpwick"});
  auto host = std::make_shared<kw_platform::provider::ScriptedHost>(base_ / "data");
  // release() asks once before the loop; the first file's check passes, the second one finds it off.
  host->disable_after_enabled_calls = 2;
  smart::install_host(*app, host);
  smart::install_credentials(*app, loader());
  kw_platform::provider::serving().store(true);
  auto page = ws_->smart_preview(task_, 30, ks::Basis::Modified, 0, false).value();
  ASSERT_EQ(page.files.size(), 3u);
  auto r = smart::release(*app, *ws_, task_, ks::ReleaseRequest{page.token, {"a.txt", "deep/b.bin", "deep/er/c.txt"}, 0});
  EXPECT_EQ(code(r), "deep/b.bin=providerDisabled ");
  EXPECT_FALSE(fs::exists(src_ / "a.txt"));
  EXPECT_TRUE(fs::exists(src_ / "deep/b.bin"));
  EXPECT_TRUE(fs::exists(src_ / "deep/er/c.txt"));
  EXPECT_EQ(count("SELECT count(*) FROM smart_items"), 1);
  EXPECT_GE(host->count("signal"), 2u);  // before and after
  // Without the socket nothing is tried at all.
  kw_platform::provider::serving().store(false);
  EXPECT_EQ(code(smart::release(*app, *ws_, task_, ks::ReleaseRequest{page.token, {"deep/b.bin"}, 0})),
            "providerUnavailable");
}

TEST_F(Smart, AMirrorThatDiffersStopsThatFileOnly) {
  kw_storage_test::Target webdav(row(Peer::Webdav));
  auto mirror = add_task(webdav, "Mirror");
  policy({ks::Basis::Modified, 30, false, 7, 0, mirror});
  webdav.put(ws_->task(mirror)->destination + "/a.txt", "ALPHA");
  auto r = release({"a.txt", "deep/er/c.txt"});
  EXPECT_EQ(code(r), "a.txt=storageMirrorFailed ");
  EXPECT_TRUE(fs::exists(src_ / "a.txt"));
  EXPECT_FALSE(fs::exists(src_ / "deep/er/c.txt"));
  auto mdb = ks::index(*ws_, ws_->task(mirror).value()).value();
  EXPECT_EQ(mdb.scalar("SELECT count(*) FROM smart_copies WHERE path = 'deep/er/c.txt'").value().value_or(0), 1);
  EXPECT_EQ(mdb.scalar("SELECT count(*) FROM smart_copies WHERE path = 'a.txt'").value().value_or(0), 0);
}

TEST_F(Smart, ExpiryKeepsRecentAndProtectedCacheFiles) {
  policy(kManual);
  ASSERT_EQ(code(release({"a.txt", "deep/b.bin", "deep/er/c.txt"})), "");
  auto items = ws_->smart_items(task_, std::nullopt, 0, std::nullopt).value();
  ASSERT_EQ(items.size(), 3u);
  struct Case {
    const char* name;
    int opened_days_ago, fetched_days_ago;
    bool kept;
  } cases[] = {{".kw-cache-aaaaaa", 31, 8, false}, {".kw-cache-bbbbbb", 31, 6, true}, {".kw-cache-cccccc", 1, 8, true}};
  auto db = ks::index(*ws_, ws_->task(task_).value()).value();
  for (std::size_t i = 0; i < 3; ++i) {
    write(base_ / "data" / cases[i].name, "x");
    ASSERT_TRUE(db.run("UPDATE smart_items SET cache = ?2, opened = strftime('%s','now') - ?3 * 86400, "
                       "fetched = strftime('%s','now') - ?4 * 86400 WHERE id = ?1",
                       static_cast<std::int64_t>(items[i].id), cases[i].name, cases[i].opened_days_ago,
                       cases[i].fetched_days_ago));
  }
  ASSERT_TRUE(ws_->smart_expire_cache(task_));
  for (auto& c : cases) EXPECT_EQ(fs::exists(base_ / "data" / c.name), c.kept) << c.name;
  EXPECT_EQ(count("SELECT count(*) FROM smart_items WHERE cache IS NOT NULL"), 2);
}

TEST_F(Smart, FilesInTheTrashCountAsFreedUntilItIsEmptied) {
  policy(kManual);
  ASSERT_EQ(code(release({"a.txt", "deep/b.bin"})), "");
  auto db = ks::index(*ws_, ws_->task(task_).value()).value();
  EXPECT_EQ(ks::trashed_bytes(db, src_).value(), 5u + 300000u);
  fs::remove(home_root / "share/Trash/files/a.txt");
  EXPECT_EQ(ks::trashed_bytes(db, src_).value(), 300000u);
  fs::remove_all(home_root / "share/Trash");
  EXPECT_EQ(ks::trashed_bytes(db, src_).value(), 0u);
}

TEST_F(Smart, FetchServesVerifiedContentAndCachesItOnlyUnderRecent) {
  policy(kManual);
  ASSERT_EQ(code(release({"deep/b.bin"})), "");
  const auto item = ws_->smart_items(task_, std::nullopt, 0, std::nullopt).value().at(0).id;
  auto caches = [&] {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(base_ / "data"))
      if (e.path().filename().string().starts_with(".kw-cache-")) ++n;
    return n;
  };
  auto content = [](const kw_base::Fd& fd) {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  };
  const std::string original = kw_storage_test::pattern(300000);
  // Under "modified": served, no file left in the data folder.
  auto plain = ws_->smart_fetch(task_, item, loader());
  ASSERT_TRUE(plain) << plain.error().code();
  EXPECT_TRUE(content(*plain) == original);
  EXPECT_EQ(caches(), 0u);
  EXPECT_EQ(count("SELECT fetched IS NOT NULL AND opened IS NOT NULL AND cache IS NULL FROM smart_items WHERE id = " +
                  std::to_string(item)),
            1);
  // Under "recent": kept, and the second fetch serves the cache even with the stored copy gone.
  {
    auto db = ks::index(*ws_, ws_->task(task_).value()).value();
    ASSERT_TRUE(db.run("UPDATE smart_policy SET basis = 1"));
  }
  ASSERT_TRUE(ws_->smart_fetch(task_, item, loader()));
  EXPECT_EQ(caches(), 1u);
  sftp_->erase(ws_->task(task_)->destination + "/deep/b.bin");
  auto again = ws_->smart_fetch(task_, item, loader());
  ASSERT_TRUE(again) << again.error().code();
  EXPECT_TRUE(content(*again) == original);
  EXPECT_EQ(caches(), 1u);
  // A cache file altered behind the program's back is dropped, and with no stored copy the fetch fails.
  for (auto& e : fs::directory_iterator(base_ / "data"))
    if (e.path().filename().string().starts_with(".kw-cache-")) write(e.path(), std::string(300000, 'x'));
  auto gone = ws_->smart_fetch(task_, item, loader());
  ASSERT_FALSE(gone);
  EXPECT_EQ(caches(), 0u);
}

struct Answer : kw_shell::dispatch::Answer {
  std::promise<std::string> promise;
  void resolve(std::string j) override { promise.set_value(std::move(j)); }
  void reject(std::string j) override { promise.set_value("error " + j); }
};

class Commands : public Smart {
 protected:
  void SetUp() override {
    Smart::SetUp();
    app_ = std::make_unique<kw_shell::App>(std::make_shared<kw_shell::FakeDesktop>(), std::vector<std::string>{"kelpwick"});
    app_->set_data_folder(base_ / "data");
    host_ = std::make_shared<kw_platform::provider::ScriptedHost>(base_ / "data");
    smart::install_host(*app_, host_);
    smart::install_credentials(*app_, loader());
    kw_shell::dispatch::Table table;
    smart::register_commands(table);
    kw_shell::commands::register_commands(table);
    dispatcher_.emplace(*app_, std::move(table));
    kw_platform::provider::serving().store(true);
  }
  void TearDown() override { kw_platform::provider::serving().store(false); }

  std::string call(const std::string& name, Value args) {
    auto answer = std::make_shared<Answer>();
    auto done = answer->promise.get_future();
    dispatcher_->dispatch({name, std::move(args), answer, {}});
    return done.get();
  }

  std::unique_ptr<kw_shell::App> app_;
  std::shared_ptr<kw_platform::provider::ScriptedHost> host_;
  std::optional<kw_shell::dispatch::Dispatcher> dispatcher_;
};

TEST_F(Commands, SaveReleaseCheckoutAndSwitchOffThroughTheDispatcher) {
  // No policy, clean backup, this process serves the socket: nothing stands in the way, no domain question.
  EXPECT_EQ(call("smart_status", {{"id", task_}}), R"({"policy":null,"warning":null,"unavailable":null,"managed":false})");
  EXPECT_EQ(host_->count("enabled"), 0u);
  EXPECT_EQ(call("smart_save", {{"id", task_}, {"policy", nullptr}, {"token", ""}}), "null");
  EXPECT_EQ(host_->count("remove"), 0u);
  EXPECT_EQ(call("smart_preview", {{"id", task_}, {"days", 30u}, {"basis", "sometimes"}, {"offset", 0u}, {"kept", false}})
                .substr(0, 6),
            "error ");
  auto preview_text = call("smart_preview", {{"id", task_}, {"days", 30u}, {"basis", "modified"}, {"offset", 0u}, {"kept", false}});
  ASSERT_EQ(preview_text.substr(0, 1), "{") << preview_text;
  auto preview = Value::parse(preview_text);
  ASSERT_EQ(preview["files"].size(), 3u);
  Value p = kManual.to_json();
  EXPECT_EQ(call("smart_save", {{"id", task_}, {"policy", p}, {"token", "stale"}}), "error \"previewChanged\"");
  EXPECT_EQ(host_->count("remove"), 1u);  // switching on failed: the domain registered for it goes again
  EXPECT_EQ(call("smart_save", {{"id", task_}, {"policy", p}, {"token", preview["token"]}}), "null");
  EXPECT_TRUE(host_->registry().find(task_));

  // A stored "providerUnavailable" stays without retry and is cleared with it.
  ASSERT_TRUE(ws_->smart_set_warning(task_, "providerUnavailable"));
  EXPECT_EQ(Value::parse(call("smart_status", {{"id", task_}, {"retry", nullptr}}))["warning"], "providerUnavailable");
  EXPECT_EQ(Value::parse(call("smart_status", {{"id", task_}, {"retry", true}}))["warning"], nullptr);

  EXPECT_EQ(call("smart_release", {{"id", task_}, {"offset", 0u}, {"token", preview["token"]}, {"selected", {"a.txt"}}}), "[]");
  EXPECT_FALSE(fs::exists(src_ / "a.txt"));
  auto items = Value::parse(call("smart_items", {{"id", task_}, {"after", 0u}}));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["path"], "a.txt");
  EXPECT_EQ(call("smart_save", {{"id", task_}, {"policy", nullptr}, {"token", ""}}), "error \"managedFiles\"");
  std::vector<std::uint64_t> many(51, 1);
  EXPECT_EQ(call("smart_checkout", {{"id", task_}, {"items", many}}), "error \"invalid\"");
  // A taken place is a conflict for that item only.
  write(src_ / "a.txt", "mine");
  EXPECT_EQ(call("smart_checkout", {{"id", task_}, {"items", {items[0]["id"]}}}),
            "[[" + items[0]["id"].dump() + ",\"storageCheckoutConflict\"]]");
  fs::remove(src_ / "a.txt");
  EXPECT_EQ(call("smart_checkout", {{"id", task_}, {"items", {items[0]["id"]}}}), "[]");
  EXPECT_EQ(read(src_ / "a.txt"), "alpha");
  EXPECT_EQ(call("smart_save", {{"id", task_}, {"policy", nullptr}, {"token", ""}}), "null");
  EXPECT_EQ(host_->count("remove"), 2u);
  EXPECT_EQ(call("smart_open", {{"id", task_}}), "error \"invalid\"");
}

TEST_F(Commands, AutomaticReleaseStoresItsOutcomeAsTheWarning) {
  // Free space already above the goal: nothing is tried, the warning is cleared.
  policy({ks::Basis::Modified, 30, true, 7, 1, std::nullopt});
  ASSERT_TRUE(ws_->smart_set_warning(task_, "checksum"));
  EXPECT_FALSE(smart::automatic(*app_, *ws_, task_));
  EXPECT_EQ(ws_->smart_warning(task_).value(), std::nullopt);
  EXPECT_TRUE(fs::exists(src_ / "a.txt"));
  // No goal: the page is released; a file whose stored copy differs stays and names the warning.
  policy({ks::Basis::Modified, 30, true, 7, 0, std::nullopt});
  sftp_->put(ws_->task(task_)->destination + "/a.txt", "ALPHA");
  EXPECT_TRUE(smart::automatic(*app_, *ws_, task_));
  EXPECT_EQ(ws_->smart_warning(task_).value(), "checksum");
  EXPECT_TRUE(fs::exists(src_ / "a.txt"));
  EXPECT_FALSE(fs::exists(src_ / "deep/b.bin"));
  // A manual policy releases nothing by itself and keeps the stored warning.
  auto page = ws_->smart_preview(task_, 30, ks::Basis::Modified, 0, false).value();
  ASSERT_TRUE(ws_->set_smart_policy(task_, ks::Policy{ks::Basis::Modified, 30, false, 7, 0, std::nullopt}, page.token));
  EXPECT_FALSE(smart::automatic(*app_, *ws_, task_));
  EXPECT_EQ(ws_->smart_warning(task_).value(), "checksum");
}

TEST_F(Commands, TheCursorMovesPastFailuresAndWrapsAtTheEnd) {
  for (int i = 0; i < 117; ++i) write(src_ / "many" / ("m" + std::to_string(1000 + i)), "content " + std::to_string(i));
  ASSERT_TRUE(ws_->run_controlled(task_, {}, loader(), [](const kw_backup::Progress&) -> kw_backup::Result<void> { return {}; }));
  // A goal that is never met: every tried candidate is released or fails.
  policy({ks::Basis::Modified, 30, true, 7, 4000000000u, std::nullopt});
  auto page = ws_->smart_preview(task_, 30, ks::Basis::Modified, 50, false).value();
  ASSERT_EQ(page.total, 120u);
  for (int i = 0; i < 3; ++i)
    sftp_->put(ws_->task(task_)->destination + "/" + page.files[i].path, "altered");
  auto db = ks::index(*ws_, ws_->task(task_).value()).value();
  ASSERT_TRUE(db.run("UPDATE smart_policy SET cursor = 50"));
  EXPECT_TRUE(smart::automatic(*app_, *ws_, task_));
  EXPECT_EQ(db.scalar("SELECT cursor FROM smart_policy").value().value_or(-1), 53);
  ASSERT_TRUE(db.run("UPDATE smart_policy SET cursor = 1000"));
  EXPECT_FALSE(smart::automatic(*app_, *ws_, task_));  // past the end: back to the start, nothing tried
  EXPECT_EQ(db.scalar("SELECT cursor FROM smart_policy").value().value_or(-1), 0);
}

TEST_F(Commands, AnotherTaskOnTheSameSourceBlocksEveryFile) {
  kw_storage_test::Target webdav(row(Peer::Webdav));
  add_task(webdav, "Second");
  policy(kManual);
  EXPECT_EQ(code(release({"a.txt", "deep/b.bin"})), "a.txt=storageOverlap deep/b.bin=storageOverlap ");
  EXPECT_TRUE(fs::exists(src_ / "a.txt"));
}

TEST_F(Commands, RemovingATaskWithSmartStorageRemovesItsDomain) {
  policy(kManual);
  EXPECT_EQ(call("update_task", {{"id", task_}, {"name", nullptr}}), "null");
  EXPECT_EQ(host_->count("remove"), 1u);
  // Not serving the socket: the task goes, its domain is left to the process that serves it.
  kw_platform::provider::serving().store(false);
  auto other = add_task(*sftp_, "Other");
  task_ = other;
  policy(kManual);
  EXPECT_EQ(call("update_task", {{"id", other}, {"name", nullptr}}), "null");
  EXPECT_EQ(host_->count("remove"), 1u);
}

}  // namespace
