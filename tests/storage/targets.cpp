/*
 * Turns a row into a usable place on its peer and gives tests two ways to it: through the
 * program's Share, and around it by the peer's files or plain requests. The Target constructor
 * reads the peer's settings and draws random names, and the address, path and layout functions
 * build on these. KW_CA_CERT is set for the whole process just before a TLS connection or endpoint
 * is prepared, so the target used last decides its value. Front starts a helper process between
 * the program and an HTTP target, using that target's upstream address and certificate folder.
 */
#include "tests/storage/targets.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/blake3.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "platform/smb2/client.hpp"
#include "storage/direct/direct.hpp"
#include "storage/server/server.hpp"
#include "tests/support/peer.hpp"

namespace kw_storage_test {

namespace fs = std::filesystem;
using kw_storage::Share;

namespace {

// Tests compare these lists with the reported steps as a whole, so their order counts as well.
const std::vector<std::string> kDirectSteps = {"checkWrite", "checkRead", "checkDelete"};
const std::vector<std::string> kHttpSteps = {"checkWrite", "checkRead", "checkConditions", "checkDelete"};

// FTP and FTPS share one peer and its settings; they differ in the URL scheme and in the CA that
// open() sets.
const char* peer_name(Peer p) {
  switch (p) {
    case Peer::Smb: return "smb";
    case Peer::Sftp: return "sshd";
    case Peer::Ftp:
    case Peer::Ftps: return "ftp";
    case Peer::Webdav: return "webdav";
    case Peer::S3: return "s3";
    case Peer::Device: return "devserver";
  }
  return "?";
}

// Each byte becomes two hex digits: 8 bytes give the 16 characters of a device id, 16 bytes the 32
// of a task id.
std::string hex_id(std::size_t bytes) { return *kw_base::random::hex(bytes); }

// Files made behind the server's back belong to the server's own user, like everything it made itself.
void own_like(const fs::path& p, const fs::path& model) {
  // Best effort: if the model cannot be read or the owner cannot be changed, the file keeps the
  // owner it has.
  struct stat st{};
  if (::stat(model.c_str(), &st) == 0) (void)::chown(p.c_str(), st.st_uid, st.st_gid);
}

// Talks to the store's own URL, the same one a Front uses as its upstream, so what is done here is
// not changed by the front's modes.
kw_storage::direct::http::Http backdoor(const std::map<std::string, std::string>& env, const std::string& folder) {
  ::setenv("KW_CA_CERT", env.at("CA_CERT").c_str(), 1);
  auto h = kw_storage::direct::http::Http::make("s3", env.at("URL") + "/" + folder, folder, env.at("ACCESS_KEY"),
                                                env.at("SECRET_KEY"));
  EXPECT_TRUE(h);
  return std::move(*h);
}

}  // namespace

// Target keeps a reference to its row, so rows must outlive the targets made from them; the static
// vector lasts until the process ends. Returning the same vector each time also lets callers pair
// begin() and end() from separate calls.
const std::vector<Row>& rows() {
  // Fields left out are false / "checksum" / None.
  static const std::vector<Row> all = {
      {.name = "smb", .peer = Peer::Smb, .steps = {}, .removes = true, .reports_progress = true},
      {.name = "sftp", .peer = Peer::Sftp, .probes = true, .steps = kDirectSteps,
       .cleanup_fault = CleanupFault::LockFolder},
      {.name = "ftp", .peer = Peer::Ftp, .probes = true, .steps = kDirectSteps,
       .cleanup_fault = CleanupFault::LockFolder},
      {.name = "ftps", .peer = Peer::Ftps, .probes = true, .steps = kDirectSteps,
       .cleanup_fault = CleanupFault::LockFolder},
      {.name = "webdav", .peer = Peer::Webdav, .probes = true, .steps = kHttpSteps, .removals = true, .removes = true,
       .http = true, .cleanup_fault = CleanupFault::LockFolder},
      {.name = "s3", .peer = Peer::S3, .probes = true, .steps = kHttpSteps, .removals = true, .removes = true,
       .http = true, .cleanup_fault = CleanupFault::FrontFails},
      {.name = "device", .peer = Peer::Device, .probes = true, .steps = {"testing"}, .removals = true,
       .removes = true, .keeps_permissions = true, .other_bytes = "conflict", .verify_missing = "conflict",
       .server_proves = true, .cleanup_fault = CleanupFault::Receipt},
  };
  return all;
}

// Takes a plain function pointer, so a lambda passed here cannot capture anything. The order of
// rows() is kept.
std::vector<Row> rows_where(bool (*keep)(const Row&)) {
  std::vector<Row> out;
  for (const auto& r : rows())
    if (keep(r)) out.push_back(r);
  return out;
}

std::string row_name(const Row& row) { return row.name; }

Target::Target(const Row& row) : row_(row) {
  env_ = kw_test_support::peer(peer_name(row.peer));
  // Fresh ids keep tests apart on a shared peer; on the device server, faults and logged exchanges
  // are addressed by this device id.
  device_ = hex_id(8);
  task_ = hex_id(16);
  const std::string name = "c-" + hex_id(6);
  // A missing setting reads as an empty string. For a port, std::stoi then throws, so the target
  // is not built; a missing user or password is passed on empty.
  auto at = [&](const char* key) { return env_.count(key) ? env_.at(key) : std::string(); };
  switch (row.peer) {
    case Peer::Smb:
      port_ = static_cast<std::uint16_t>(std::stoi(at("SMB_PORT")));
      user_ = at("SMB_USER");
      password_ = at("SMB_PASSWORD");
      folder_ = name;
      break;
    case Peer::Sftp:
      port_ = static_cast<std::uint16_t>(std::stoi(at("SSHD_PORT")));
      // The host key fingerprint travels in the user field, behind a bar.
      user_ = at("SSHD_USER") + "|" + at("SSHD_FINGERPRINT");
      password_ = at("SSHD_PASSWORD");
      folder_ = (fs::path(at("SSHD_HOME")) / name).relative_path().string();
      break;
    case Peer::Ftp:
    case Peer::Ftps:
      port_ = static_cast<std::uint16_t>(std::stoi(at("FTP_PORT")));
      user_ = at("FTP_USER");
      password_ = at("FTP_PASSWORD");
      folder_ = name;
      break;
    case Peer::Webdav:
      port_ = static_cast<std::uint16_t>(std::stoi(at("PORT")));
      user_ = at("USER");
      password_ = at("PASSWORD");
      folder_ = name;
      break;
    case Peer::S3:
      port_ = static_cast<std::uint16_t>(std::stoi(at("PORT")));
      user_ = at("ACCESS_KEY");
      password_ = at("SECRET_KEY");
      folder_ = at("BUCKET") + "/" + name;
      break;
    case Peer::Device:
      port_ = static_cast<std::uint16_t>(std::stoi(at("PORT")));
      user_ = device_;
      password_ = at("TOKEN");
      break;
  }
  // The folder must exist and belong to the server's user before the share is opened, so it takes
  // the owner of its parent. S3 has only a key prefix here, and the device server has no folder of
  // its own per target.
  if (row.peer != Peer::S3 && row.peer != Peer::Device) {
    fs::create_directories(local());
    own_like(local(), local().parent_path());
  }
}

// Depends on env_ and folder_, so the constructor may call it only once both are set. On the
// device server the result is the whole store, not one device's part. rel must be relative:
// joining an absolute path would discard the root.
fs::path Target::local(const std::string& rel) const {
  fs::path root;
  switch (row_.peer) {
    case Peer::Smb: root = fs::path(env_.at("SMB_ROOT")) / folder_; break;
    case Peer::Sftp: root = fs::path("/") / folder_; break;
    case Peer::Ftp:
    case Peer::Ftps: root = fs::path(env_.at("FTP_ROOT")) / folder_; break;
    case Peer::Webdav: root = fs::path(env_.at("ROOT")) / folder_; break;
    case Peer::Device: root = env_.at("STORE"); break;
    case Peer::S3: root = fs::path(env_.at("DATA")) / folder_; break;  // the fake's own files, names suffixed
  }
  return rel.empty() ? root : root / rel;
}

kw_storage::Result<Share> Target::open(std::optional<std::uint16_t> via) const {
  const std::uint16_t port = via.value_or(port_);
  const std::string host = "127.0.0.1";
  switch (row_.peer) {
    case Peer::Smb: {
      kw_platform::smb2::Unc unc{host, env_.at("SMB_SHARE"), folder_};
      auto share = Share::open_smb(unc, port, user_, password_);
      // Every failure to open an SMB share is reported as a connect error, whatever its cause.
      if (!share) return std::unexpected(kw_storage::TransferError::connect());
      return std::move(*share);
    }
    case Peer::Sftp: return Share::remote("sftp://" + host + "/" + folder_, port, user_, password_);
    case Peer::Ftp: return Share::remote("ftp://" + host + "/" + folder_, port, user_, password_);
    case Peer::Ftps:
      ::setenv("KW_CA_CERT", env_.at("FTP_CA_CERT").c_str(), 1);
      return Share::remote("ftps://" + host + "/" + folder_, port, user_, password_);
    case Peer::Webdav:
    case Peer::S3:
      ::setenv("KW_CA_CERT", env_.at("CA_CERT").c_str(), 1);
      // The port appears in the address as well as in the argument, unlike for the other kinds,
      // whose addresses carry none.
      return Share::remote(address_on(port), port, user_, password_);
    case Peer::Device:
      ::setenv("KW_CA_CERT", env_.at("CA").c_str(), 1);
      return Share::remote("https://" + host + "/", port, user_, password_);
  }
  return std::unexpected(kw_storage::TransferError::invalid());
}

// Uses the peer's own port, so runs that start from an endpoint do not pass through a relay. The
// password is not included and comes from password().
kw_backup::Endpoint Target::endpoint() const {
  const std::string host = "127.0.0.1";
  kw_backup::Endpoint e{std::string(row_.name), {}, port_, user_};
  switch (row_.peer) {
    case Peer::Smb: e.unc = "//" + host + "/" + env_.at("SMB_SHARE") + "/" + folder_; break;
    case Peer::Sftp: e.unc = "sftp://" + host + "/" + folder_; break;
    case Peer::Ftp: e.unc = "ftp://" + host + "/" + folder_; break;
    case Peer::Ftps:
      ::setenv("KW_CA_CERT", env_.at("FTP_CA_CERT").c_str(), 1);
      e.unc = "ftps://" + host + "/" + folder_;
      break;
    case Peer::Webdav:
    case Peer::S3:
      ::setenv("KW_CA_CERT", env_.at("CA_CERT").c_str(), 1);
      e.unc = address_on(port_);
      break;
    case Peer::Device:
      ::setenv("KW_CA_CERT", env_.at("CA").c_str(), 1);
      e.unc = "https://" + host + "/";
      break;
  }
  return e;
}

// A fatal assertion can only return from a void function, and there is no Share to return here, so
// the failure is recorded and the whole test process ends. Tests that want to look at the error
// call open() instead.
Share Target::share(std::optional<std::uint16_t> via) const {
  auto s = open(via);
  if (!s) {
    ADD_FAILURE() << "cannot open " << row_.name << ": " << s.error().code();
    std::abort();
  }
  return std::move(*s);
}

std::string Target::address_on(std::uint16_t port) const {
  return std::string(row_.peer == Peer::S3 ? "s3" : "webdav") + "://127.0.0.1:" + std::to_string(port) + "/" + folder_;
}

// Front looks for server.pem and server.key beside the CA certificate. These three accessors throw
// std::out_of_range if the peer's settings lack the key.
fs::path Target::state() const { return fs::path(env_.at("CA_CERT")).parent_path(); }
std::string Target::upstream() const { return env_.at("URL"); }
std::string Target::ca() const { return env_.at("CA_CERT"); }

std::string Target::stage(const std::string& name) const { return ".kelpwick/" + task_ + "/temporary/" + name; }
std::string Target::current(const std::string& name) const { return "data/" + device_ + "/" + task_ + "/" + name; }
// The digest folder is the one layout() creates; the two must stay the same or a version has no
// parent folder.
std::string Target::version(int number) const {
  return ".kelpwick/" + task_ + "/versions/" + std::string(64, 'b') + "/" + std::to_string(number);
}

void Target::layout(Share& share) const {
  // Parents come before their children. A failed assertion returns from layout() only, and the
  // calling test goes on unless it checks for fatal failures.
  for (const std::string& dir :
       {std::string("data"), "data/" + device_, "data/" + device_ + "/" + task_, std::string(".kelpwick"),
        ".kelpwick/" + task_, ".kelpwick/" + task_ + "/temporary", ".kelpwick/" + task_ + "/versions",
        ".kelpwick/" + task_ + "/versions/" + std::string(64, 'b')}) {
    auto r = share.dir(dir, true);
    ASSERT_TRUE(r) << row_.name << " dir " << dir << ": " << r.error().code();
  }
}

// Replaces whatever is stored at the path, without any condition. On S3 only status 200 counts as
// success.
void Target::put(const std::string& rel, const std::string& content) const {
  if (row_.peer == Peer::S3) {
    auto h = backdoor(env_, folder_);
    auto req = h.request("PUT", rel);
    ASSERT_TRUE(req);
    req->body = kw_storage::https::Body::bytes(content);
    auto res = h.client().send(*req);
    ASSERT_TRUE(res && res->status == 200) << "backdoor PUT " << rel;
    return;
  }
  auto p = local(rel);
  fs::create_directories(p.parent_path());
  {
    // The inner block closes the stream, so the content is written out before the owner is
    // changed.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  own_like(p, local());
}

// A missing file gives nullopt, an empty one an empty string. On S3 a failed request also fails
// the test, while a fetch that succeeds with a false value just gives nullopt.
std::optional<std::string> Target::get(const std::string& rel) const {
  if (row_.peer == Peer::S3) {
    auto h = backdoor(env_, folder_);
    std::string out;
    // The content may arrive in several pieces, so each one is appended.
    auto r = h.fetch(rel, [&](std::span<const std::uint8_t> b) -> std::expected<void, std::error_code> {
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      return {};
    });
    EXPECT_TRUE(r) << "backdoor GET " << rel;
    if (!r || !*r) return std::nullopt;
    return out;
  }
  std::ifstream in(local(rel), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Target::erase(const std::string& rel) const {
  if (row_.peer == Peer::S3) {
    auto h = backdoor(env_, folder_);
    auto req = h.request("DELETE", rel);
    ASSERT_TRUE(req);
    auto res = h.client().send(*req);
    ASSERT_TRUE(res && res->status / 100 == 2) << "backdoor DELETE " << rel;
    return;
  }
  // Removing a file that is not there is no error; other failures throw.
  fs::remove(local(rel));
}

// Without write permission on the folder, its entries cannot be created, renamed or deleted,
// though files inside can still be rewritten. A test that locks must unlock again before it or the
// server needs to change entries.
void Target::lock(bool on) const {
  ASSERT_NE(row_.peer, Peer::S3);
  fs::permissions(local(), on ? fs::perms(0555) : fs::perms(0755));
}

void Target::faults(const std::vector<nlohmann::json>& list) const {
  ASSERT_EQ(row_.peer, Peer::Device);
  ::setenv("KW_CA_CERT", env_.at("CA").c_str(), 1);
  auto client = kw_storage::https::client();
  ASSERT_TRUE(client);
  kw_storage::https::Request r;
  r.method = "POST";
  r.url = "https://127.0.0.1:" + std::to_string(port_) + "/control";
  // Pairs that start with a string make nlohmann build an object, here with the keys device and
  // faults. The device id limits the faults to this target.
  r.body = kw_storage::https::Body::bytes(nlohmann::json{{"device", device_}, {"faults", list}}.dump());
  auto res = (*client)->send(r);
  ASSERT_TRUE(res && res->status == 200);
}

// Returns an empty array when no client can be made or the request fails, so callers should check
// the size before indexing. A body that is not JSON makes parse throw.
nlohmann::json Target::exchanges() const {
  ::setenv("KW_CA_CERT", env_.at("CA").c_str(), 1);
  auto client = kw_storage::https::client();
  if (!client) return nlohmann::json::array();
  kw_storage::https::Request r;
  r.url = "https://127.0.0.1:" + std::to_string(port_) + "/log?device=" + device_;
  auto res = (*client)->send(r);
  EXPECT_TRUE(res);
  return res ? nlohmann::json::parse(res->body) : nlohmann::json::array();
}

// Gives success and failure one printable form, so a test can compare an outcome with a single
// string.
std::string code(const kw_storage::Result<void>& r) { return r ? "ok" : std::string(r.error().code()); }
std::string code(const kw_backup::Result<void>& r) { return r ? "ok" : std::string(r.error().code()); }
kw_storage::Digest digest_of(const std::string& content) { return kw_base::blake3::hash(content); }
std::span<const std::uint8_t> bytes(const std::string& s) { return kw_base::encoding::bytes_of(s); }

// Seed 1 starts with the bytes 17, 148, 23. The i * 131 part alone would repeat every 256 bytes; i
// / 7919 adds one more every 7919 bytes, so shifted or swapped blocks show up. As 17 is odd, two
// seeds differ at every position exactly when they differ modulo 256: seeds 1 and 257 give the
// same content.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7919 + seed * 17) & 0xff);
  return s;
}

Front::Front(const Target& target, const std::string& modes) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  const std::string script = std::string(std::getenv("KW_SOURCE_DIR")) + "/tests/storage/front.py";
  const std::string cert = (target.state() / "server.pem").string(), key = (target.state() / "server.key").string();
  pid_ = ::fork();
  // The child's standard output becomes the pipe. Parent and child both call setpgid, so the group
  // exists whichever runs first. If python3 cannot be started, _exit ends the child without
  // running the test program's exit handlers, and the closed pipe ends the parent's read at once.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    const std::string up = target.upstream(), ca = target.ca();
    ::execlp("python3", "python3", script.c_str(), "--upstream", up.c_str(), "--ca", ca.c_str(), "--cert",
             cert.c_str(), "--key", key.c_str(), "--mode", modes.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(out[1]);
  // Read byte by byte up to the newline; the 20 second limit applies to each byte. Afterwards the
  // pipe has no reader, so front.py can report nothing more this way.
  std::string line;
  char c;
  // The port line comes within seconds; a front that never starts fails the test instead of hanging it.
  pollfd p{out[0], POLLIN, 0};
  while (::poll(&p, 1, 20'000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // The failure does not stop the test: port_ stays 0 and connections through the front cannot
  // work.
  if (line.empty()) ADD_FAILURE() << "front.py did not start";
  port_ = line.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(line));
}

Front::~Front() {
  // After a failed fork pid_ is -1, and negating it would send the signal to process 1.
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    // Waiting reaps the child, so no zombie is left and the front has ended when the destructor
    // returns.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace kw_storage_test
