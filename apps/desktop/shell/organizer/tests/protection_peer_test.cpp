// Moving a backed-up duplicate to the Trash against the real pipeline: a task backed up to the smbd peer (an SMB
// share permits removals, an SFTP server never does), the
// organizer's commands on its source, and a cleanup with a removing retention afterwards. The Trash is the real
// freedesktop Trash of a temporary XDG_DATA_HOME, read back with `gio list trash:///`.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <future>

#include "apps/desktop/shell/app/fake_desktop.hpp"
#include "apps/desktop/shell/organizer/commands.hpp"
#include "apps/desktop/shell/organizer/tests/support.hpp"
#include "backup/workspace.hpp"
#include "tests/storage/targets.hpp"
#include "tests/support/command.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
namespace ret = kw_engine::retention;
using kw_shell::Json;
using namespace organizer_test;

namespace {

const fs::path& home_root = kw_test_support::home_for_all_tests("organizer-peer-home");

struct Silent : kw_shell::dispatch::Channel {
  void send(const Json&) override {}
};

const kw_storage_test::Row& smb() {
  for (const auto& r : kw_storage_test::rows())
    if (r.peer == kw_storage_test::Peer::Smb) return r;
  std::abort();
}

TEST(OrganizerPeer, TrashedCopiesKeepTheirBackedUpVersions) {
  kw_storage_test::Target target(smb());
  const fs::path base = fs::canonical(kw_test_support::scratch("organizer-peer"));
  const fs::path data = base / "data", src = base / "src";
  auto opened = kw_backup::Workspace::open(data);
  ASSERT_TRUE(opened);
  kw_backup::Workspace& ws = *opened;
  const auto e = target.endpoint();
  const std::string target_id = *ws.id();
  ASSERT_TRUE(ws.db().run("INSERT INTO targets VALUES (?1, ?2, ?3, ?4, ?5, 1, NULL)", target_id, e.name, e.unc,
                          static_cast<int>(e.port), e.username));
  put(src / "a.txt", "first a");
  put(src / "b.txt", bytes(10000, 1));
  put(src / "d1.txt", bytes(9000, 2));
  put(src / "d2.txt", bytes(9000, 2));
  put(src / "c.txt", "unprotected");
  const ret::Retention removing{ret::OnDelete::next_backup(ret::DeleteScope::CurrentAndHistory), ret::OnChange::All};
  auto task = ws.create_with_retention("Docs", src, target_id, kw_backup::schedule::Manual{}, removing);
  ASSERT_TRUE(task) << task.error().code();
  auto backup = [&] {
    auto r = ws.run_controlled(
        *task, {}, [&](std::string_view) -> kw_backup::Result<std::string> { return target.password(); },
        [](const kw_backup::Progress&) -> kw_backup::Result<void> { return {}; });
    ASSERT_TRUE(r) << r.error().code();
  };
  backup();
  put(src / "a.txt", bytes(10000, 1));  // now a duplicate of b.txt, with two versions stored
  backup();
  auto index = [&] { return std::move(*kw_base::sqlite::Connection::open(ws.index(*task))); };
  auto count = [&](const std::string& sql) { return index().scalar(sql)->value_or(-1); };
  auto organized = [&] {
    auto db = index();
    auto q = db.prepare("SELECT path || '=' || through FROM organized ORDER BY path");
    std::string out;
    while (q && q->step().value_or(false)) out += (out.empty() ? "" : ",") + q->text(0);
    return out;
  };
  ASSERT_EQ(count("SELECT count(*) FROM versions WHERE path = 'a.txt'"), 2);

  // The organizer's commands, as the page calls them.
  auto desktop = std::make_shared<kw_shell::FakeDesktop>();
  kw_shell::App app(desktop, {"kelpwick"});
  app.set_data_folder(data);
  kw_shell::dispatch::Table table;
  organizer::register_commands(table);
  kw_shell::dispatch::Dispatcher dispatcher(app, std::move(table));
  auto call = [&](const std::string& name, Json args) {
    return organizer_test::call(dispatcher, name, std::move(args), std::make_shared<Silent>());
  };
  desktop->answer_folders({src});
  ASSERT_EQ(call("choose_folders", Json::object()), "[\"" + src.native() + "\"]");
  std::string scanned = call("scan_duplicates", Json{{"folders", {src.native()}}, {"recursive", true},
                                                     {"category", "all"}, {"minimum", 0u}});
  ASSERT_EQ(scanned.substr(0, 3), "[1,") << scanned;
  // Report order: a.txt (1), b.txt (2), then d1.txt (3), d2.txt (4).
  auto trash = [&](std::vector<std::uint64_t> ids) {
    std::string ticket = call("review_duplicates", Json{{"generation", 1u}, {"ids", ids}});
    return call("trash_duplicates", Json{{"ticket", std::stoull(ticket)}});
  };

  // A backup of the task running meanwhile: nothing is moved and no row written.
  {
    auto running = kw_backup::lock(ws.lock_path(*task));
    ASSERT_TRUE(running);
    EXPECT_EQ(trash({1}), R"({"moved":[],"failed":[[1,"busy"]]})");
  }
  EXPECT_TRUE(fs::exists(src / "a.txt"));
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'organized'"), 0);

  // The Trash refuses (its folder cannot be made): every protection row is as it was before the request.
  {
    auto db = index();
    ASSERT_TRUE(db.exec("CREATE TABLE organized(path TEXT PRIMARY KEY, through INTEGER NOT NULL) WITHOUT ROWID;"
                        "PRAGMA user_version = 4; INSERT INTO organized VALUES ('d1.txt', 0)"));
  }
  put(home_root / "share/Trash", "not a folder");
  EXPECT_EQ(trash({1, 3}), R"({"moved":[],"failed":[[1,"source"],[3,"source"]]})");
  fs::remove(home_root / "share/Trash");
  EXPECT_EQ(organized(), "d1.txt=0");  // a.txt's row deleted (it had none), d1.txt's restored

  // Moved: protected through its newest version, in the Trash as the desktop sees it.
  EXPECT_EQ(trash({1}), R"({"moved":[1],"failed":[]})");
  EXPECT_FALSE(fs::exists(src / "a.txt"));
  EXPECT_EQ(organized(), "a.txt=2,d1.txt=0");
  EXPECT_TRUE(fs::exists(home_root / "share/Trash/info/a.txt.trashinfo"));
  std::string listed = kw_test_support::output("timeout 60 dbus-run-session -- gio list trash:/// 2>/dev/null");
  EXPECT_NE(listed.find("a.txt"), std::string::npos) << listed;

  // A cleanup with a removing retention: the deleted, unprotected file goes; the moved one keeps every version.
  fs::remove(src / "c.txt");
  backup();
  backup();
  EXPECT_EQ(count("SELECT count(*) FROM versions WHERE path = 'c.txt' AND removed_at IS NULL"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM versions WHERE path = 'a.txt' AND removed_at IS NULL"), 2);
  const std::string destination = ws.task(*task)->destination;
  EXPECT_FALSE(target.get(destination + "/c.txt").has_value());
  EXPECT_EQ(target.get(destination + "/a.txt"), bytes(10000, 1));
  auto versions = ws.versions(*task, "a.txt", 0);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_TRUE((*versions)[0].protected_ && (*versions)[1].protected_);
}

}  // namespace
