/*
 * Runs one provider process per domain and shows each mount to the user through a link in the
 * places folder. register_domain() starts the process and waits for its 'r', signal() sends 's'
 * and waits for 'k', and stop() sends 'q'; all of this passes over a socket pair whose near end is
 * kept in the domain's Mount. mutex_ guards only the map of mounts, while each Mount has its own
 * mutex, held while its process is started, spoken to or stopped. resolve() works from the file
 * system alone and takes neither lock.
 */
#include "platform/provider/fuse_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/provider/xattr.hpp"

extern char** environ;

namespace kw_platform::provider {

namespace fs = std::filesystem;

namespace {

// Runs a program with a fixed argument list and waits for it; its exit status, or -1.
int run(const std::vector<std::string>& argv) {
  // These pointers lead into argv's own strings, so argv must stay unchanged until the spawn.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A program ended by a signal has no exit status and counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Walks PATH one entry at a time: "/usr/bin:/bin" is cut at 0 to 8 and 9 to 13, and 14 ends the
// loop. Empty entries are skipped.
bool on_path(const char* program) {
  const char* path = ::getenv("PATH");
  if (!path) return false;
  std::string all = path;
  for (std::size_t at = 0; at <= all.size();) {
    std::size_t end = all.find(':', at);
    if (end == std::string::npos) end = all.size();
    fs::path dir = all.substr(at, end - at);
    if (!dir.empty() && ::access((dir / program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Never negative, since poll() takes a negative time-out as no limit; the upper bound keeps the
// value within an int.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// One byte from the provider before the deadline; 0 on time-out or a closed connection.
char answer(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    // The time left is worked out anew on each round, so interruptions do not stretch the
    // deadline.
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    char c = 0;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? c : 0;
  }
}

}  // namespace

// A mount point has another device number than its parent folder. A path that does not exist
// counts as not mounted.
bool mounted(const fs::path& path) {
  struct stat self{}, parent{};
  if (::lstat(path.c_str(), &self) != 0) return errno == ENOTCONN;  // a mount whose server died
  if (::lstat(path.parent_path().c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

bool unmount(const fs::path& path) {
  if (!mounted(path)) return true;
  if (::geteuid() == 0 && ::umount2(path.c_str(), MNT_DETACH) == 0) return true;
  // The second look covers a mount that went away by itself while fusermount3 was failing. Both
  // ways detach lazily, so open files do not hold the unmount up.
  return run({"fusermount3", "-u", "-z", "--", path.string()}) == 0 || !mounted(path);
}

FuseHost::FuseHost(fs::path data_folder, std::optional<fs::path> socket, fs::path executable)
    : registry_(data_folder), data_(std::move(data_folder)), socket_(std::move(socket)),
      executable_(std::move(executable)) {}

FuseHost::~FuseHost() { close(); }

void FuseHost::close() {
  std::map<std::string, std::shared_ptr<Mount>, std::less<>> all;
  {
    std::lock_guard lock(mutex_);
    // The map is emptied under the lock and the providers are stopped outside it, as each stop can
    // take up to kRemoveLimit.
    all.swap(mounts_);
  }
  for (auto& [id, m] : all) {
    std::lock_guard lock(m->mutex);
    stop(id, *m);
  }
}

bool FuseHost::fuse_available() {
  kw_base::Fd dev(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!dev) return false;
  return ::geteuid() == 0 || on_path("fusermount3");
}

fs::path FuseHost::default_executable() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  // On failure the path is empty, and with an empty executable_ available() is false.
  return ec ? fs::path() : self.parent_path() / "kelpwick-provider";
}

bool FuseHost::available() const {
  return socket_ && ::access(executable_.c_str(), X_OK) == 0 && fuse_available();
}

// Makes one folder entry out of any name: ".a/b " becomes "_a_b", ".." becomes "_." and an empty
// name "_".
std::string FuseHost::sanitised(std::string_view name) {
  std::string out;
  for (unsigned char c : name) out.push_back(c == '/' || c < 0x20 || c == 0x7f ? '_' : static_cast<char>(c));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (!out.empty() && out.front() == '.') out.front() = '_';
  if (out.size() > 200) {
    out.resize(200);
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();  // whole UTF-8
    // The cut can also fall right behind a lead byte: 199 ASCII bytes and a two-byte character
    // leave that lead byte as the 200th, and it is dropped here.
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  }
  return out.empty() ? "_" : out;
}

fs::path FuseHost::place(std::string_view name) const { return data_ / "provider" / "places" / sanitised(name); }

// Makes the entry on first use. The shared pointer keeps the Mount alive for a caller even after
// close() has emptied the map.
std::shared_ptr<FuseHost::Mount> FuseHost::mount_of(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = mounts_.find(id);
  if (it == mounts_.end()) it = mounts_.emplace(std::string(id), std::make_shared<Mount>()).first;
  return it->second;
}

// The caller holds m.mutex. waitpid() gives 0 while the process runs; otherwise the process has
// been reaped, and the pid is forgotten because the system may hand it to another one.
bool FuseHost::live(Mount& m) {
  if (m.pid <= 0) return false;
  if (::waitpid(m.pid, nullptr, WNOHANG) == 0) return true;
  m.pid = -1;
  m.control.reset();
  return false;
}

// The caller holds m.mutex. Asks the provider to end, looks every 20 ms and kills it after
// kRemoveLimit.
void FuseHost::stop(const std::string& id, Mount& m) {
  if (m.pid > 0) {
    char q = 'q';
    // A failed send needs no handling: the wait below reaps a provider that is already dead.
    [[maybe_unused]] auto n = ::send(m.control.get(), &q, 1, MSG_NOSIGNAL);
    const auto deadline = Clock::now() + kRemoveLimit;
    while (::waitpid(m.pid, nullptr, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(m.pid, SIGKILL);
        ::waitpid(m.pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  m.pid = -1;
  m.control.reset();
  // Runs even without a process, since a killed provider cannot unmount itself.
  unmount(registry_.mount_point(id));
}

// Finds links by their target and not by name, so one made under a former name goes too.
void FuseHost::unlink_places(const std::string& id) {
  std::error_code ec;
  const auto target = registry_.mount_point(id);
  for (const auto& e : fs::directory_iterator(data_ / "provider" / "places", ec)) {
    std::error_code e2;
    if (e.is_symlink(e2) && fs::read_symlink(e.path(), e2) == target) fs::remove(e.path(), e2);
  }
}

void FuseHost::link_place(const std::string& id, std::string_view name) {
  std::error_code ec;
  const auto target = registry_.mount_point(id);
  auto link = place(name);
  // A missing link or one to another mount reads as a different path and is made anew.
  if (fs::read_symlink(link, ec) == target) return;
  unlink_places(id);
  fs::create_directories(link.parent_path(), ec);
  // Two tasks of one name: the later one's link carries its id.
  if (fs::symlink_status(link, ec).type() != fs::file_type::not_found)
    link = place(std::string(name) + " (" + id.substr(0, 8) + ")");
  // The link leads to the mount point, which is named by id, so a new task name moves only the
  // link.
  fs::create_directory_symlink(target, link, ec);
}

// 1 for on, 0 for switched off, -1 when providers cannot run here or the domain is not registered.
int FuseHost::enabled(std::string_view domain_id) {
  if (!available()) return -1;
  auto e = registry_.find(domain_id);
  if (!e) return -1;
  return e->enabled ? 1 : 0;
}

Registered FuseHost::register_domain(const Domain& domain, Clock::time_point deadline) {
  if (!available() || !Registry::valid_id(domain.id)) return Registered::No;
  if (!registry_.add(domain.id, domain.name)) return Registered::No;
  auto e = registry_.find(domain.id);
  if (!e) return Registered::No;
  auto m = mount_of(domain.id);
  // Held until the provider has answered, so two calls for one domain cannot both start a process.
  std::lock_guard lock(m->mutex);
  if (!e->enabled) {
    stop(domain.id, *m);
    return Registered::Yes;  // registered; the user keeps it switched off
  }
  if (!live(*m)) {
    const auto mp = registry_.mount_point(domain.id);
    unmount(mp);  // left by a provider that died
    std::error_code ec;
    fs::create_directories(mp, ec);
    const auto scratch = data_ / "provider";
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Registered::NotYet;
    // From here both ends close themselves on every return.
    kw_base::Fd mine(pair[0]), theirs(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both ends are close-on-exec; the copy at 3 is the one the provider keeps, and the "3" in its
    // arguments names it.
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
    std::vector<std::string> argv = {executable_.string(), socket_->string(), domain.id, mp.string(),
                                     scratch.string(), "3"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Its own process group: a signal meant for this application's group (a terminal's Ctrl+C, a session
    // manager, a test harness) must not kill it before it unmounts. It follows this process through the
    // control connection instead, which ends with this process however it ends.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Registered::No;
    // With this copy still open, a provider that died early would not show as a closed connection,
    // and answer() would wait until the deadline.
    theirs.reset();
    if (answer(mine.get(), deadline) != 'r') {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      unmount(mp);
      return Registered::NotYet;
    }
    // Stored only after 'r', so a live Mount is one whose file system is in place.
    m->pid = pid;
    m->control = std::move(mine);
  }
  link_place(domain.id, domain.name);
  return Registered::Yes;
}

bool FuseHost::signal(std::string_view domain_id, Clock::time_point deadline) {
  auto m = mount_of(domain_id);
  std::lock_guard lock(m->mutex);
  if (!live(*m)) return false;
  char s = 's';
  if (::send(m->control.get(), &s, 1, MSG_NOSIGNAL) != 1) return false;
  // The provider sends 'k' after it has pulled the feed, so a resolve() that follows can see the
  // new entries.
  return answer(m->control.get(), deadline) == 'k';
}

bool FuseHost::remove(std::string_view domain_id) {
  if (!Registry::valid_id(domain_id)) return false;
  const std::string id(domain_id);
  auto m = mount_of(id);
  {
    std::lock_guard lock(m->mutex);
    stop(id, *m);
  }
  unlink_places(id);
  std::error_code ec;
  // Comes after stop(), as a folder still in use as a mount point cannot be removed. It takes only
  // an empty folder.
  fs::remove(registry_.mount_point(id), ec);
  // The registry entry stays while the mount does, so the removal can be tried again.
  return !mounted(registry_.mount_point(id)) && registry_.remove(id).has_value();
}

// NotYet stands for what may still appear, a mount or an entry; Failed for a bad argument, an
// entry that is not the wanted one or an opener that failed.
Resolved FuseHost::resolve(std::string_view domain_id, std::uint64_t item, std::string_view path,
                           std::uint64_t size, bool open, Clock::time_point) {
  if (!Registry::valid_id(domain_id)) return {Resolved::Kind::Failed, {}};
  const auto root = registry_.mount_point(domain_id);
  if (!mounted(root)) return {Resolved::Kind::NotYet, {}};
  struct stat rst{};
  if (::stat(root.c_str(), &rst) != 0 || !S_ISDIR(rst.st_mode)) return {Resolved::Kind::NotYet, {}};
  fs::path place = root;
  if (item != 0) {
    fs::path rel(path);
    // Joining an absolute path would replace the root altogether.
    if (path.empty() || rel.is_absolute()) return {Resolved::Kind::Failed, {}};
    for (const auto& c : rel)
      if (c == ".." || c == ".") return {Resolved::Kind::Failed, {}};
    place = root / rel;
    struct stat st{};
    if (::lstat(place.c_str(), &st) != 0) return {Resolved::Kind::NotYet, {}};
    // The file must be on the mount itself (not behind a link) and be the very item, not one of the same size.
    bool ok = S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size && st.st_dev == rst.st_dev;
    if (ok) {
      const auto want = item_attribute(domain_id, item);
      // One byte more than wanted, so a longer value cannot pass as a match: with 10 wanted, an
      // 11-byte value returns 11 and a longer one fails with ERANGE.
      std::string got(want.size() + 1, '\0');
      ssize_t n = ::lgetxattr(place.c_str(), kItemAttribute, got.data(), got.size());
      ok = n == static_cast<ssize_t>(want.size()) && got.compare(0, want.size(), want) == 0;
    }
    if (!ok) return {Resolved::Kind::Failed, {}};
  }
  if (open && run({"xdg-open", place.string()}) != 0) return {Resolved::Kind::Failed, {}};
  return {Resolved::Kind::Found, place};
}

}  // namespace kw_platform::provider
