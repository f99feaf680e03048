// Cleanup of many files deleted from one folder under a wide source (bench/cleanup/run): the time to confirm
// them missing, to plan (the preview), and per removed version on a real target.
//
// The source is scanned twice by the scan engine (with the folder, then without it), the index gets one stored
// version per file, and the deleted folder's current copies are written straight into the peer's folder on
// disk, so no upload is timed. The cleanup then runs as run control runs it, with the preview's token.
//
// usage: kw_bench_cleanup smb|webdav ENV_FILE WORK DELETED FOLDERS FILES_PER_FOLDER
#include <fmt/core.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "backup/cleanup/cleanup.hpp"
#include "backup/pipeline/tables.hpp"
#include "engine/scan/bind.hpp"
#include "engine/scan/driver.hpp"
#include "platform/smb2/client.hpp"
#include "storage/share/share.hpp"

namespace fs = std::filesystem;
namespace sql = kw_base::sqlite;
namespace rt = kw_engine::retention;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::map<std::string, std::string> read_env(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

struct Target {
  std::string kind;
  std::map<std::string, std::string> env;
  std::string folder;
  fs::path local;

  kw_storage::Share open() const {
    const auto port = static_cast<std::uint16_t>(std::stoi(env.at(kind == "smb" ? "SMB_PORT" : "PORT")));
    if (kind == "webdav") {
      ::setenv("KW_CA_CERT", env.at("CA_CERT").c_str(), 1);
      auto s = kw_storage::Share::remote("webdav://127.0.0.1/" + folder, port, env.at("USER"), env.at("PASSWORD"));
      if (!s) die(fmt::format("webdav: {}", s.error().code()));
      return std::move(*s);
    }
    auto unc = kw_platform::smb2::Unc::parse("//127.0.0.1/" + env.at("SMB_SHARE") + "/" + folder);
    if (!unc) die("smb address");
    auto share = kw_storage::Share::open_smb(*unc, port, env.at("SMB_USER"), env.at("SMB_PASSWORD"));
    if (!share) die(fmt::format("smb: {}", share.error().code()));
    return std::move(*share);
  }
};

// Every file and folder below `top` handed to the server's user, with times an hour back (Apache names a file
// written less than a second ago by a weak ETag only, which the client would wait out).
void hand_over(const fs::path& top, uid_t uid, gid_t gid) {
  const timeval hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  auto one = [&](const fs::path& p) {
    if (::lchown(p.c_str(), uid, gid) != 0) die("chown " + p.string());
    if (::utimes(p.c_str(), hour_ago) != 0) die("utimes " + p.string());
  };
  one(top);
  for (const auto& e : fs::recursive_directory_iterator(top)) one(e.path());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  if (argc != 7) die("usage: kw_bench_cleanup smb|webdav ENV_FILE WORK DELETED FOLDERS FILES_PER_FOLDER");
  Target target{argv[1], read_env(argv[2]), "bench-cleanup", {}};
  const fs::path work = argv[3];
  const int deleted = std::stoi(argv[4]);
  const int folders = std::stoi(argv[5]);
  const int per_folder = std::stoi(argv[6]);
  const fs::path root = target.env.at(target.kind == "smb" ? "SMB_ROOT" : "ROOT");
  target.local = root / target.folder;

  kw_backup::Task task{.retention = {rt::OnDelete::next_backup(rt::DeleteScope::CurrentOnly), rt::OnChange::All}};
  task.id = "0123456789abcdef0123456789abcdef";
  task.target = "fedcba9876543210fedcba9876543210";
  task.destination = "data/0011223344556677/" + task.id;
  fs::create_directories(work / "source");
  task.source = fs::canonical(work / "source");
  const fs::path index = work / "index.sqlite";

  // The wide source and the folder that will be deleted.
  auto t = Clock::now();
  for (int f = 0; f < folders; ++f)
    for (int i = 0; i < per_folder; ++i) write(task.source / fmt::format("d{:04}/f{:05}", f, i), fmt::format("{}/{}", f, i));
  for (int i = 0; i < deleted; ++i) write(task.source / fmt::format("gone/f{:05}", i), fmt::format("gone {}", i));
  auto scan = [&] {
    auto r = kw_engine::scan::discover_with_progress(task.source, index, true, [](std::uint64_t, std::uint64_t) { return true; });
    if (!r) die(fmt::format("scan: {}", r.error().code()));
  };
  {
    auto bound = kw_engine::scan::bind_source(task.source, index);
    if (!bound) die("bind");
    if (!kw_backup::pipeline::initialize(bound->db, task.id, task.target)) die("initialize");
  }
  scan();
  {
    auto db = sql::Connection::open(index, sql::Open::ReadWrite);
    if (!db || !kw_backup::pipeline::check_binding(*db, task)) die("check_binding");
    if (!db->exec("BEGIN;\n"
                  "INSERT INTO versions(path, number, digest, size, mode, timestamp, operation)\n"
                  "  SELECT path, 1, digest, size, mode, 1700000000, lower(hex(randomblob(16))) FROM entries\n"
                  "  WHERE digest IS NOT NULL;\n"
                  "UPDATE entries SET dirty = 0;\n"
                  "COMMIT;"))
      die("versions");
  }
  // The stored copies of the folder to be deleted, and the task's hidden folders.
  fs::remove_all(target.local);
  for (int i = 0; i < deleted; ++i)
    write(target.local / task.destination / fmt::format("gone/f{:05}", i), fmt::format("gone {}", i));
  for (const char* sub : {"manifests", "temporary", "versions"}) fs::create_directories(target.local / ".kelpwick" / task.id / sub);
  struct stat owner {};
  if (::stat(root.c_str(), &owner) != 0) die("stat root");
  const uid_t uid = target.kind == "smb" ? static_cast<uid_t>(std::stoi(target.env.at("SMB_UID"))) : owner.st_uid;
  const gid_t gid = target.kind == "smb" ? static_cast<gid_t>(uid) : owner.st_gid;
  hand_over(target.local, uid, gid);
  fs::remove_all(task.source / "gone");
  scan();
  fmt::print("setup: {} present files in {} folders, {} deleted from one folder ({:.1f} s)\n", folders * per_folder,
             folders, deleted, since(t));

  const std::int64_t now = ::time(nullptr);
  auto db = sql::Connection::open(index, sql::Open::ReadWrite);
  if (!db) die("open index");
  const std::string id = [&] {
    auto q = db->prepare("SELECT identity FROM source");
    if (!q || !q->step().value_or(false)) die("identity");
    return q->text(0);
  }();

  t = Clock::now();
  if (auto r = kw_backup::cleanup::observe_missing(*db, task, id, now); !r) die(fmt::format("observe: {}", r.error().code()));
  const double confirm = since(t);

  t = Clock::now();
  auto preview = [&] {
    auto c = sql::Connection::open(index, sql::Open::ReadWrite);
    if (!c) die("open index");
    auto p = kw_backup::cleanup::plan(*c, task, task.retention, now);
    if (!p) die(fmt::format("plan: {}", p.error().code()));
    return *p;
  }();
  const double planning = since(t);
  fmt::print("confirm missing (observe_missing): {:.3f} s, {:.1f} us per file\n", confirm, confirm * 1e6 / deleted);
  fmt::print("plan (preview of {} versions):     {:.3f} s, {:.1f} us per version\n", preview.versions, planning,
             planning * 1e6 / static_cast<double>(preview.versions));

  // The run: reports come after each removal; the gap that spans a batch's end also holds its commit.
  std::vector<Clock::time_point> at;
  kw_backup::ProgressHook hook = [&](const kw_backup::Progress&) -> kw_backup::Result<void> {
    at.push_back(Clock::now());
    return {};
  };
  auto share = target.open();
  kw_backup::Progress progress;
  t = Clock::now();
  auto r = kw_backup::cleanup::apply(preview.token, *db, task, share, progress, hook);
  const double total = since(t);
  share.close();
  if (!r) die(fmt::format("apply: {}", r.error().code()));
  if (progress.cleaned != static_cast<std::uint64_t>(deleted)) die("not everything was removed");
  std::vector<double> removal, commit;
  for (std::size_t i = 2; i < at.size(); ++i) {
    const double gap = std::chrono::duration<double>(at[i] - at[i - 1]).count();
    ((i - 1) % 64 == 0 ? commit : removal).push_back(gap);
  }
  std::ranges::sort(removal);
  const double before = std::chrono::duration<double>(at[1] - at[0]).count();
  double removal_sum = 0;
  for (double g : removal) removal_sum += g;
  double commit_sum = 0;
  for (double g : commit) commit_sum += g;
  fmt::print("{} apply: {:.1f} s in all; until the first removal (plan, confirm, recheck {} files): {:.2f} s\n",
             target.kind, total, deleted, std::chrono::duration<double>(at[0] - t).count() + before);
  fmt::print("{} removal per version: mean {:.2f} ms, median {:.2f} ms; batch commit with manifest: mean {:.1f} ms "
             "({} batches); per version overall {:.2f} ms\n",
             target.kind, removal_sum * 1e3 / static_cast<double>(removal.size()), removal[removal.size() / 2] * 1e3,
             commit.empty() ? 0.0 : commit_sum * 1e3 / static_cast<double>(commit.size()), commit.size() + 1,
             total * 1e3 / deleted);
  return 0;
}
