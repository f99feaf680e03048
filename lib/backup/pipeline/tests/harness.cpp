/*
 * Sets up a source folder, a task index and a target folder on one test peer, then drives whole
 * backup runs over them. A target is reached in two ways: through a share, as the backup does, and
 * through the local disk or the S3 fake's HTTP interface, where tests plant, delete and inspect
 * files. A run is a fixed chain of steps that ends at the first failure, with each progress report
 * collected for the test. Ports and credentials come from the peer's fixture, which must be up
 * first. For peers that use TLS, the CA certificate is set in the process environment just before
 * connecting, so that setting is shared by the whole process.
 */
#include "harness.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "backup/cleanup/cleanup.hpp"
#include "backup/pipeline/backup.hpp"
#include "backup/pipeline/preflight.hpp"
#include "backup/pipeline/tables.hpp"
#include "base/blake3.hpp"
#include "base/random.hpp"
#include "engine/scan/bind.hpp"
#include "engine/scan/driver.hpp"
#include "platform/smb2/client.hpp"
#include "storage/direct/http/http.hpp"
#include "tests/support/peer.hpp"

namespace kw_test_pipeline {

namespace sql = kw_base::sqlite;
using kw_backup::Error;
using kw_backup::Phase;
using kw_backup::Progress;
using kw_test_support::peer_value;

// There is no default label, so a compiler that checks switches can point out a new Peer without a
// case. The "?" is reached only by a value outside the enum.
std::string name_of(Peer p) {
  switch (p) {
    case Peer::Sftp:
      return "Sftp";
    case Peer::Smb:
      return "Smb";
    case Peer::Webdav:
      return "Webdav";
    case Peer::Server:
      return "Server";
    case Peer::Ftp:
      return "Ftp";
    case Peer::Ftps:
      return "Ftps";
    case Peer::S3:
      return "S3";
  }
  return "?";
}

// Ftp and Ftps share one fixture, so a fixture name does not always identify a single peer.
std::string fixture_of(Peer p) {
  switch (p) {
    case Peer::Sftp:
      return "sshd";
    case Peer::Smb:
      return "smb";
    case Peer::Webdav:
      return "webdav";
    case Peer::Server:
      return "devserver";
    case Peer::Ftp:
    case Peer::Ftps:
      return "ftp";
    case Peer::S3:
      return "s3";
  }
  return "?";
}

// Peer names win over fixture names, because the first loop finishes before the second starts.
// Case matters: "Ftps" gives Peer::Ftps, while "ftp" matches no peer name and gives Peer::Ftp, the
// first in kEveryPeer with that fixture.
Peer peer_named(std::string_view name) {
  for (Peer p : kEveryPeer) {
    if (name == name_of(p)) return p;
  }
  for (Peer p : kEveryPeer) {
    if (name == fixture_of(p)) return p;
  }
  // This failure does not stop the test; it is marked as failed and goes on with Sftp, since some
  // peer must be returned.
  ADD_FAILURE() << "no peer " << name;
  return Peer::Sftp;
}

namespace {

// Aborts rather than fall back to a fixed value: the names and ids built from it keep tests apart
// on a shared peer.
std::string random_hex(std::size_t bytes) {
  auto h = kw_base::random::hex(bytes);
  if (!h) std::abort();
  return *h;
}

// The folder on this machine below which the peer keeps its files. For S3 it is the bucket's
// folder, so a target's folder there is also a key prefix within the bucket.
fs::path peer_root(Peer p) {
  switch (p) {
    case Peer::Sftp:
      return peer_value("sshd", "SSHD_HOME");
    case Peer::Smb:
      return peer_value("smb", "SMB_ROOT");
    case Peer::Webdav:
      return peer_value("webdav", "ROOT");
    case Peer::Server:
      return peer_value("devserver", "STORE");
    case Peer::Ftp:
    case Peer::Ftps:
      return peer_value("ftp", "FTP_ROOT");
    case Peer::S3:
      return fs::path(peer_value("s3", "DATA")) / peer_value("s3", "BUCKET");
  }
  return {};
}

// The S3 fake keeps each object in a file named by its key and this suffix, beside files of its own.
constexpr std::string_view kS3Object = "._S3rver_object";

// Bridges two Result types: a storage error is wrapped anew, and a share is moved out, so the
// caller becomes its owner.
kw_backup::Result<kw_storage::Share> opened(kw_storage::Result<kw_storage::Share> share) {
  if (!share) return kw_backup::fail(share.error());
  return std::move(*share);
}

// stoi throws on text that does not begin with a number, and the cast keeps 16 bits, so the text
// must hold a value from 0 to 65535.
std::uint16_t port_of(const std::string& text) { return static_cast<std::uint16_t>(std::stoi(text)); }

}  // namespace

// Copies owner and group from the target's folder, which must therefore belong to the server's
// user already. lchown changes a symbolic link itself, not what it points to.
void Target::own(const fs::path& p) const {
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return;
  if (::lchown(p.c_str(), st.st_uid, st.st_gid) != 0) ADD_FAILURE() << "chown " << p;
}

namespace {

// A request to the S3 fake's objects, unconditional: its own files hold metadata beside the content.
void s3_request(const std::string& folder, const char* method, const std::string& relative,
                std::optional<std::string> content) {
  ::setenv("KW_CA_CERT", peer_value("s3", "CA_CERT").c_str(), 1);
  const std::string base = peer_value("s3", "BUCKET") + "/" + folder;
  auto h = kw_storage::direct::http::Http::make("s3", peer_value("s3", "URL") + "/" + base, base,
                                                peer_value("s3", "ACCESS_KEY"), peer_value("s3", "SECRET_KEY"));
  // A failed ASSERT returns from this function only; the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(h);
  auto req = h->request(method, relative);
  ASSERT_TRUE(req);
  // Tests whether content was given, not whether it is empty: a PUT of "" still sets a body of
  // zero bytes, while DELETE sets none.
  if (content) req->body = kw_storage::https::Body::bytes(*content);
  auto res = h->client().send(*req);
  // Integer division accepts the whole 2xx range: 204 / 100 is 2, while 404 / 100 is 4 and fails.
  ASSERT_TRUE(res && res->status / 100 == 2) << method << " " << relative;
}

}  // namespace

// Outside S3, a path that does not exist is passed over without a failure, since fs::remove just
// returns false for it.
void Target::remove(const std::string& relative) const {
  if (peer == Peer::S3) return s3_request(folder, "DELETE", relative, std::nullopt);
  fs::remove(local / relative);
}

// Outside S3 the parent folder must exist, as the stream creates none. If it is missing, nothing
// is written and own() reports the failed chown.
void Target::put(const std::string& relative, const std::string& content) const {
  if (peer == Peer::S3) return s3_request(folder, "PUT", relative, content);
  fs::path p = local / relative;
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // owner changes.
  std::ofstream(p, std::ios::binary) << content;
  own(p);
}

fs::path Target::file(const std::string& relative) const {
  if (peer != Peer::S3) return local / relative;
  fs::path p = local / relative;
  // `+=` extends the last name, where `/=` would add a component: "a.txt" becomes
  // "a.txt._S3rver_object".
  p += kS3Object;
  return p;
}

// For S3 the result is a snapshot, rebuilt from nothing at each call, so later changes on the
// target need another call to show. For other peers it is the live folder itself, and writing
// there changes the target.
fs::path Target::view(const fs::path& scratch) const {
  if (peer != Peer::S3) return local;
  const fs::path mirror = scratch / "s3-view";
  fs::remove_all(mirror);
  fs::create_directories(mirror);
  std::error_code ec;
  // With the error_code overloads a folder that does not exist yet gives an empty view instead of
  // an exception; on S3 that is the state before the first object arrives.
  for (auto it = fs::recursive_directory_iterator(local, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file() || !name.ends_with(kS3Object)) continue;
    const fs::path rel = fs::relative(it->path(), local);
    // Cutting the suffix gives back the last part of the key. A key ending in "/" leaves a file
    // named by the suffix alone, hence the empty case.
    const std::string key = name.substr(0, name.size() - kS3Object.size());
    if (key.empty()) {
      fs::create_directories(mirror / rel.parent_path());  // "folder/": a folder marker
    } else {
      fs::create_directories(mirror / rel.parent_path());
      fs::copy_file(it->path(), mirror / rel.parent_path() / key);
    }
  }
  return mirror;
}

// Each call connects anew, and the caller owns the share and closes it.
kw_backup::Result<kw_storage::Share> Target::open() const {
  switch (peer) {
    case Peer::Ftp:
      return opened(kw_storage::Share::remote("ftp://127.0.0.1/" + folder, port_of(peer_value("ftp", "FTP_PORT")),
                                              peer_value("ftp", "FTP_USER"), peer_value("ftp", "FTP_PASSWORD")));
    case Peer::Ftps:
      ::setenv("KW_CA_CERT", peer_value("ftp", "FTP_CA_CERT").c_str(), 1);
      // Port, user and password are those of plain FTP; only the scheme and the CA certificate
      // differ.
      return opened(kw_storage::Share::remote("ftps://127.0.0.1/" + folder, port_of(peer_value("ftp", "FTP_PORT")),
                                              peer_value("ftp", "FTP_USER"), peer_value("ftp", "FTP_PASSWORD")));
    case Peer::S3:
      ::setenv("KW_CA_CERT", peer_value("s3", "CA_CERT").c_str(), 1);
      return opened(kw_storage::Share::remote(
          "s3://127.0.0.1:" + peer_value("s3", "PORT") + "/" + peer_value("s3", "BUCKET") + "/" + folder,
          port_of(peer_value("s3", "PORT")), peer_value("s3", "ACCESS_KEY"), peer_value("s3", "SECRET_KEY")));
    case Peer::Sftp: {
      // The server's fingerprint travels in the user argument, after a "|".
      std::string user = peer_value("sshd", "SSHD_USER") + "|" + peer_value("sshd", "SSHD_FINGERPRINT");
      auto share = kw_storage::Share::remote("sftp://127.0.0.1/" + local.relative_path().string(),
                                             port_of(peer_value("sshd", "SSHD_PORT")), user,
                                             peer_value("sshd", "SSHD_PASSWORD"));
      if (!share) return kw_backup::fail(share.error());
      return std::move(*share);
    }
    case Peer::Webdav: {
      ::setenv("KW_CA_CERT", peer_value("webdav", "CA_CERT").c_str(), 1);
      auto share = kw_storage::Share::remote("webdav://127.0.0.1/" + folder, port_of(peer_value("webdav", "PORT")),
                                             peer_value("webdav", "USER"), peer_value("webdav", "PASSWORD"));
      if (!share) return kw_backup::fail(share.error());
      return std::move(*share);
    }
    case Peer::Server: {
      ::setenv("KW_CA_CERT", peer_value("devserver", "CA").c_str(), 1);
      // The URL names no folder, and the device name takes the place of the user.
      auto share = kw_storage::Share::remote("https://127.0.0.1/", port_of(peer_value("devserver", "PORT")), device,
                                             peer_value("devserver", "TOKEN"));
      if (!share) return kw_backup::fail(share.error());
      return std::move(*share);
    }
    case Peer::Smb: {
      auto unc = kw_platform::smb2::Unc::parse("//127.0.0.1/" + peer_value("smb", "SMB_SHARE") + "/" + folder);
      if (!unc) return kw_backup::fail(kw_storage::TransferError::invalid());
      auto share = kw_storage::Share::open_smb(*unc, port_of(peer_value("smb", "SMB_PORT")),
                                               peer_value("smb", "SMB_USER"), peer_value("smb", "SMB_PASSWORD"));
      if (!share) return kw_backup::fail(share.error());
      return std::move(*share);
    }
  }
  return kw_backup::fail(Error::Kind::Invalid);
}

Target fresh_target(Peer peer, const std::string& tag) {
  Target t;
  t.peer = peer;
  fs::path root = peer_root(peer);
  // The store exists already and keeps its owner, so nothing is created or chowned here.
  if (peer == Peer::Server) {
    t.local = root;
    t.device = "pl-" + tag + "-" + random_hex(4);
    return t;
  }
  t.folder = "pl-" + tag + "-" + random_hex(4);
  t.local = root / t.folder;
  if (peer == Peer::S3) return t;  // the store makes its folders as objects arrive
  fs::create_directories(t.local);
  struct stat st {};
  // The test process creates the folder, so it is handed to the owner of the root; otherwise a
  // server running as another user could not write in it.
  if (::stat(root.c_str(), &st) == 0 && ::chown(t.local.c_str(), st.st_uid, st.st_gid) != 0) {
    ADD_FAILURE() << "chown " << t.local;
  }
  // For SMB this second chown overrides the first, with the fixture's uid serving as group id too.
  if (peer == Peer::Smb) {
    int uid = std::stoi(peer_value("smb", "SMB_UID"));
    if (::chown(t.local.c_str(), uid, uid) != 0) ADD_FAILURE() << "chown " << t.local;
  }
  return t;
}

kw_backup::Task new_task(const fs::path& source) {
  kw_backup::Task t{.retention = {kw_engine::retention::OnDelete::keep(), kw_engine::retention::OnChange::All}};
  t.id = random_hex(16);
  t.name = "pipeline test";
  t.source = source;
  t.target = random_hex(16);
  // Uses the id, which must be set before this line.
  t.destination = "data/" + random_hex(8) + "/" + t.id;
  return t;
}

// Binding comes first because initialize works on the connection it returns. A failure aborts the
// whole test program, as there is no connection to hand back.
sql::Connection create_index(const kw_backup::Task& task, const fs::path& index) {
  auto bound = kw_engine::scan::bind_source(task.source, index);
  if (!bound) {
    ADD_FAILURE() << "bind_source: " << bound.error().code();
    std::abort();
  }
  if (auto r = kw_backup::pipeline::initialize(bound->db, task.id, task.target); !r) {
    ADD_FAILURE() << "initialize: " << r.error().code();
    std::abort();
  }
  // The explicit move is needed, because a member of a local object is not moved implicitly on
  // return.
  return std::move(bound->db);
}

// On failure the result holds only the error, but the reports made up to that point are still in
// the Outcome.
Outcome run_once(const kw_backup::Task& task, const fs::path& index, const Target& target,
                 const kw_backup::pipeline::Hook& hook, bool full, const std::function<void()>& before_close) {
  Outcome out{kw_backup::fail(Error::Kind::Invalid), {}};
  Progress progress;
  progress.run_id = 1;
  // A report is stored before the hook sees it, so the one at which a hook refuses is collected
  // too. An empty hook accepts everything.
  kw_backup::pipeline::Hook report = [&](const Progress& p) -> kw_backup::Result<void> {
    out.reports.push_back(p);
    return hook ? hook(p) : kw_backup::Result<void>{};
  };
  auto go = [&]() -> kw_backup::Result<void> {
    auto db = sql::Connection::open(index, sql::Open::ReadWrite);
    if (!db) return kw_backup::fail(db.error());
    if (auto r = report(progress); !r) return r;
    // Comes before the scan, so a refused binding ends the run before the source is scanned into
    // this index.
    if (auto r = kw_backup::pipeline::check_binding(*db, task); !r) return r;
    if (auto r =
            db->exec(R"(CREATE TABLE IF NOT EXISTS skipped(path TEXT PRIMARY KEY, code TEXT NOT NULL) WITHOUT ROWID;
        CREATE TABLE IF NOT EXISTS run_issues(run INTEGER, path TEXT, code TEXT, PRIMARY KEY(run, path)) WITHOUT ROWID;)");
        !r) {
      return kw_backup::fail(r.error());
    }
    // The scan's callback can answer only true or false, so the hook's error is kept here. Without
    // it, a run stopped by the hook would end with the scan's error instead.
    std::optional<Error> refused;
    auto scanned = kw_engine::scan::discover_with_progress(task.source, index, full,
                                                           [&](std::uint64_t entries, std::uint64_t bytes) {
                                                             progress.scanned_entries = entries;
                                                             progress.scanned_bytes = bytes;
                                                             auto r = report(progress);
                                                             if (!r) refused = r.error();
                                                             return r.has_value();
                                                           });
    if (!scanned) return kw_backup::fail(refused ? *refused : Error(scanned.error()));
    progress.incremental = scanned->incremental;
    progress.phase = Phase::Preflight;
    if (auto r = report(progress); !r) return r;
    if (auto r = kw_backup::pipeline::preflight(*db, [&] { return report(progress); }); !r) return r;
    progress.phase = Phase::CheckConnection;
    if (auto r = report(progress); !r) return r;
    auto share = target.open();
    if (!share) return kw_backup::fail(share.error());
    progress.done = progress.total = 0;
    progress.phase = Phase::Checking;
    // From here on an error is kept in `r` instead of returned, so that before_close and close()
    // run even when the backup fails.
    auto r = report(progress);
    // Handed over as a callable, so backup() decides when removals are reconciled, on the same
    // connection, share and progress.
    auto resolve_removals = [&] { return kw_backup::cleanup::reconcile(*db, task, *share, progress, report); };
    if (r) r = kw_backup::pipeline::backup(*db, task, *share, progress, report, resolve_removals);
    if (before_close) before_close();
    share->close();
    return r;
  };
  auto r = go();
  if (r) {
    out.result = progress;
  } else {
    out.result = kw_backup::fail(r.error());
  }
  return out;
}

namespace {

// The folder must exist before canonical, which throws on a missing path. The result has symbolic
// links resolved.
fs::path made(const fs::path& folder) {
  fs::create_directories(folder);
  return fs::canonical(folder);
}

}  // namespace

// Members are initialised in the order of their declaration, and later ones build on earlier ones:
// making the task also creates the source folder, which create_index then binds to the index.
Harness::Harness(Peer peer, const std::string& tag)
    : scratch(kw_test_support::scratch("pipeline")),
      source(scratch / "source"),
      index(scratch / "index.sqlite"),
      task(new_task(made(source))),
      target(fresh_target(peer, tag)),
      db(create_index(task, index)) {}

void Harness::write(const std::string& relative, const std::string& content, unsigned mode) const {
  fs::path p = source / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  // Set explicitly, so neither the umask nor an existing file's old permissions decide the mode.
  fs::permissions(p, static_cast<fs::perms>(mode));
}

void Harness::mkdir(const std::string& relative) const { fs::create_directories(source / relative); }

// Adds no S3 suffix; for that peer, go through Target::file or Target::view.
fs::path Harness::current(const std::string& relative) const { return target.local / task.destination / relative; }

// Spells the layout out instead of calling the pipeline's history_path, so the two must change
// together.
fs::path Harness::history(const std::string& relative, std::uint64_t number) const {
  return target.local / ".kelpwick" / task.id / "versions" / kw_base::blake3::to_hex(kw_base::blake3::hash(relative)) /
         std::to_string(number);
}

fs::path Harness::hidden() const { return target.local / ".kelpwick" / task.id; }

// Lists one level, folders included, and sorts it because directory order is unspecified. A
// missing folder gives an empty list.
std::vector<fs::path> Harness::files_in(const fs::path& folder) const {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// A failed query or one without a value gives -1, which cannot be mistaken for a count of zero.
std::int64_t Harness::count(const std::string& query) {
  auto v = db.scalar(query);
  return v && *v ? **v : -1;
}

// A missing file reads as "", just like an empty one, so check existence separately where it
// matters.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Needs the curl program. With -f an HTTP error prints no body, so parsing fails, the test is
// marked as failed, and the caller gets an empty array it can still walk.
kw_base::json::Value server_log(const std::string& device) {
  const std::string command = "curl -sf --max-time 20 --cacert '" + peer_value("devserver", "CA") +
                              "' 'https://127.0.0.1:" + peer_value("devserver", "PORT") + "/log?device=" + device + "'";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  auto v = kw_base::json::parse_strict(out, 16);
  if (!v) {
    ADD_FAILURE() << "device-server log: " << out.substr(0, 200);
    return kw_base::json::Value::array();
  }
  return *v;
}

}  // namespace kw_test_pipeline
