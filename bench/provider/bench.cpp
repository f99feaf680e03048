// First-byte latency and throughput of a released file opened through the placeholder mount, beside the same
// stored file read with sftp from the same peer, in one run. The mount fetches the whole verified file on open
// (nothing is handed to a program before its size and digest are proven), so its first byte comes when the
// download is done; sftp hands out bytes as they arrive, unverified.
// usage: kw_bench_provider SSHD-ENV WORK SIZE-MB REPEATS
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "apps/desktop/shell/app/fake_desktop.hpp"
#include "apps/desktop/shell/smart/provider.hpp"
#include "apps/desktop/shell/smart/socket/socket.hpp"
#include "backup/smart/smart.hpp"
#include "backup/workspace.hpp"
#include "platform/provider/fuse_host.hpp"
#include "platform/provider/socket/server.hpp"

namespace fs = std::filesystem;
namespace ks = kw_backup::smart;
namespace ps = kw_platform::provider::socket;
namespace pv = kw_platform::provider;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "kw_bench_provider: %s\n", why.c_str());
  std::exit(1);
}

// Reads KEY=VALUE lines, split at the first '=', so a value may contain more of them. Lines
// without one are skipped, and a repeated key keeps its last value. A file that can't be opened
// gives an empty map, and main's env.at() then throws at the first key it needs.
std::map<std::string, std::string> env_file(const fs::path& p) {
  std::map<std::string, std::string> m;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  return m;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Both figures are seconds from the same start, so first is contained in total.
struct Sample {
  double first = 0, total = 0;
};

// Reads a stream to its end in 1 MiB pieces, timing the first byte and the last from `start`.
Sample drain(int fd, Clock::time_point start, std::uint64_t& bytes) {
  // An interrupted read is repeated, while end of file and a read error both end the loop. The
  // caller must therefore compare `bytes` with the expected size to tell a full read from a broken
  // one.
  std::vector<char> buf(1 << 20);
  Sample s;
  bytes = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (bytes == 0) s.first = seconds(Clock::now() - start);
    bytes += static_cast<std::uint64_t>(n);
  }
  s.total = seconds(Clock::now() - start);
  return s;
}

// Sorts its own copy, so the caller's order is kept. An even count gives the upper of the two
// middle values: of four, the third smallest. The list must not be empty, so REPEATS has to be at
// least 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: kw_bench_provider SSHD-ENV WORK SIZE-MB REPEATS");
  auto env = env_file(argv[1]);
  const fs::path work = fs::absolute(argv[2]);
  // Decimal megabytes, as in the MB/s figures at the end: 100 means 100,000,000 bytes.
  const std::uint64_t size = std::stoull(argv[3]) * 1000000;
  const int repeats = std::stoi(argv[4]);
  if (!pv::FuseHost::fuse_available()) die("no FUSE here (/dev/fuse or fusermount3 missing)");

  // The source file and a first backup of it.
  const fs::path src = work / "src", data = work / "data";
  fs::create_directories(src);
  {
    // The enclosing block closes the stream, so the whole file is written out before the backup
    // reads it.
    std::ofstream out(src / "big.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    // A xorshift generator with a fixed start gives the same bytes in every run. The start must
    // not be zero, because the generator would then yield nothing but zeros.
    std::uint64_t x = 88172645463325252ull;
    for (std::uint64_t done = 0; done < size;) {
      for (auto& c : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      // The last piece is cut to fit: 5,000,000 bytes are four blocks of 1,048,576 and one of
      // 805,696.
      auto n = std::min<std::uint64_t>(block.size(), size - done);
      out.write(block.data(), static_cast<std::streamsize>(n));
      done += n;
    }
  }
  auto ws = kw_backup::Workspace::open(data);
  if (!ws) die("workspace");
  const std::string target = *ws->id();
  const fs::path dest = fs::path(env.at("SSHD_HOME")) / "bench";
  // This process creates the folder, then hands it to the user the SSH server's env file names,
  // who has to write into it. The group id of -1 leaves the group as it is.
  fs::create_directories(dest);
  ::chown(dest.c_str(), static_cast<uid_t>(std::stoul(env.at("SSHD_UID"))), static_cast<gid_t>(-1));
  // relative_path() drops the leading slash, which the URL text already supplies. The user and the
  // host key's fingerprint share one column, joined by '|'.
  if (!ws->db().run("INSERT INTO targets VALUES (?1, ?2, ?3, ?4, ?5, 1, NULL)", target, std::string("bench"),
                    "sftp://127.0.0.1/" + dest.relative_path().string(), std::stoi(env.at("SSHD_PORT")),
                    env.at("SSHD_USER") + "|" + env.at("SSHD_FINGERPRINT")))
    die("target");
  auto task = ws->create_with_retention("Bench", src, target, kw_backup::schedule::Manual{},
                                        kw_engine::retention::Retention{kw_engine::retention::OnDelete::keep(),
                                                                        kw_engine::retention::OnChange::All});
  if (!task) die("task");
  const std::string password = env.at("SSHD_PASSWORD");
  // Answers every request with the same password, whichever credential is asked for. It holds the
  // password by reference, so the string must outlive the loader and the app that receives it
  // below.
  kw_backup::CredentialLoader loader = [&](std::string_view) -> kw_backup::Result<std::string> { return password; };
  // A real backup puts big.bin on the peer; both measurements later read that one stored file.
  auto run = ws->run_controlled(*task, {}, loader, [](const kw_backup::Progress&) -> kw_backup::Result<void> {
    return {};
  });
  if (!run) die(std::string("backup: ") + std::string(run.error().code()));
  // Loaded after the run; its destination is needed below to find the stored file for sftp.
  auto t = ws->task(*task).value();

  // Its placeholder, and the application's socket and host.
  {
    // The index connection lives only in this block, so it is closed before the socket and the
    // mount start.
    auto db = ks::index(*ws, t).value();
    if (!ks::initialize(db, t)) die("index");
    ks::Candidate c;
    c.path = "big.bin";
    // The newest version of the file, the one the backup above just made.
    c.number = static_cast<std::uint64_t>(db.scalar("SELECT max(number) FROM versions WHERE path = 'big.bin'")->value());
    c.size = size;
    c.modified = 1577836800;
    if (!ks::publish(db, c)) die("publish");
  }
  kw_shell::App app(std::make_shared<kw_shell::FakeDesktop>(), {"kelpwick"});
  smart::install_credentials(app, loader);
  const fs::path sock = work / "kw.sock";
  // The handler holds app and data by reference. Both are declared before the server and so are
  // destroyed after it.
  auto s = ps::Server::start(sock, [&](const ps::Request& r, ps::Connection& c) {
    return smart::socket::answer(app, data, r, c);
  });
  if (s.started != ps::Started::Serving) die("socket");
  // Comes after the socket is serving, because the host is given that socket's path.
  auto host = std::make_shared<pv::FuseHost>(data, sock, KW_PROVIDER_EXE);
  if (host->register_domain({t.id, t.name}, pv::Clock::now() + pv::kDomainLimit) != pv::Registered::Yes)
    die("mount");
  const fs::path placeholder = host->registry().mount_point(t.id) / "big.bin";

  // The reference: sftp with a key, from the same peer, into a local file.
  const fs::path local = work / "sftp.copy", batch = work / "sftp.batch", known = work / "known_hosts";
  // The temporary stream closes at the end of the statement, so the batch file is complete before
  // sftp reads it.
  std::ofstream(batch) << "get " << (dest / t.destination / "big.bin").string() << " " << local.string() << "\n";
  {
    // The sftp command uses StrictHostKeyChecking=yes, which refuses a host it does not know, so
    // the peer's key has to be listed. OpenSSH writes a host on a port other than 22 as
    // [host]:port. Just the key's type and body are taken from the .pub file.
    std::ifstream pub(env.at("SSHD_HOSTKEY_PUB"));
    std::string kind, key;
    pub >> kind >> key;
    std::ofstream(known) << "[127.0.0.1]:" << env.at("SSHD_PORT") << " " << kind << " " << key << "\n";
  }

  std::vector<double> m_first, m_total, s_first, s_total;
  // Mount and sftp take turns within each round, so a slow spell of the machine tends to touch
  // both rather than one.
  for (int i = 0; i < repeats; ++i) {
    std::uint64_t got = 0;
    // Started before open(), since the download happens inside that call; a later start would miss
    // nearly all of the time.
    auto start = Clock::now();
    int fd = ::open(placeholder.c_str(), O_RDONLY);
    if (fd < 0) die("open through the mount");
    auto m = drain(fd, start, got);
    ::close(fd);
    // Also catches a read error, which drain() does not report itself.
    if (got != size) die("short read through the mount");
    m_first.push_back(m.first);
    m_total.push_back(m.total);

    // Started before the fork, so launching sftp, connecting and logging in all count.
    start = Clock::now();
    pid_t pid = ::fork();
    // On success execlp does not return. If sftp can't be started, _exit leaves without running
    // the parent's exit handlers or flushing its copied buffers, and 127 appears as the exit
    // status in the message below.
    if (pid == 0) {
      ::execlp("sftp", "sftp", "-q", "-b", batch.c_str(), "-i", env.at("SSHD_CLIENT_KEY").c_str(), "-P",
               env.at("SSHD_PORT").c_str(), "-o", ("UserKnownHostsFile=" + known.string()).c_str(), "-o",
               "StrictHostKeyChecking=yes", (env.at("SSHD_USER") + "@127.0.0.1").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // sftp writes its local file with positioned writes: its first byte is seen by watching the file grow.
    Sample r;
    int status = 0;
    bool first = false;
    // Each pass looks at the file before asking whether sftp has ended, then sleeps 100
    // microseconds, which bounds how finely both times are measured. WNOHANG makes waitpid return
    // at once with 0 while sftp still runs.
    for (;;) {
      struct stat st{};
      if (!first && ::stat(local.c_str(), &st) == 0 && st.st_size > 0) {
        r.first = seconds(Clock::now() - start);
        first = true;
      }
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      ::usleep(100);
    }
    r.total = seconds(Clock::now() - start);
    std::error_code ec;
    // With an error code, a missing file does not throw: file_size returns the largest possible
    // value, which fails the size check below.
    got = fs::file_size(local, ec);
    // The copy must go before the next round; otherwise the first stat would find the old file and
    // report a first byte almost at once.
    fs::remove(local, ec);
    if (got != size || !first) die("sftp: exit status " + std::to_string(WEXITSTATUS(status)) + ", " + std::to_string(got) + " bytes");
    s_first.push_back(r.first);
    s_total.push_back(r.total);
  }
  host->remove(t.id);

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("%-34s %12s %12s %12s\n", "open a released file", "first byte", "whole file", "MB/s");
  std::printf("%-34s %10.3f s %10.3f s %12.1f\n", "kelpwick mount (fetch, verified)", median(m_first),
              median(m_total), mb / median(m_total));
  std::printf("%-34s %10.3f s %10.3f s %12.1f\n", "sftp -b get (same peer, key)", median(s_first), median(s_total),
              mb / median(s_total));
  // Above 1 the mount was faster: 2.00 means sftp took twice as long.
  std::printf("ratio of whole-file times sftp / kelpwick: %.2f (%d repeats, %.0f MB, medians)\n",
              median(s_total) / median(m_total), repeats, mb);
  return 0;
}
