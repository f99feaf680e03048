#include "platform/journal/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/identity.hpp"
#include "base/random.hpp"
#include "platform/journal/mounts.hpp"

namespace kw_platform::journal {
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

bool is_dir_entry(const std::string& dir, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st{};
  return ::lstat(join(dir, e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> identity_now(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return kw_base::identity(st);
}

}  // namespace

struct Watcher::Root {
  enum class State { Watching, Valid, Invalid };
  std::string path;
  std::string identity;
  std::string mounts;
  State state = State::Watching;
  std::uint64_t floor = 0;  // replays from before this id cannot be trusted
  std::unordered_map<std::string, std::uint64_t> changes;  // relative path -> id of its latest event
};

struct Watcher::Barrier {
  int wd;
  bool arrived = false;
  bool lost = false;  // the queue overflowed: the sentinel's event may never come
};

bool is_local(const std::filesystem::path& path) {
  struct statfs fs{};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE (also fuseblk)
    case CODA_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case V9FS_MAGIC:
    case 0x6E667364UL:  // nfsd
    case 0x47504653UL:  // GPFS
    case 0x0BD00BD0UL:  // Lustre
      return false;
    default:
      return true;
  }
}

Watcher::Watcher(Options options) : options_(options) {
  if (!kw_base::random::fill(volume_)) return;  // without a fresh volume id no position may ever be given
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  mountinfo_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (wake_ < 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  reader_ = std::thread([this] { run(); });
}

Watcher::~Watcher() {
  if (reader_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    reader_.join();
  }
  for (int fd : {fd_, wake_, mountinfo_})
    if (fd >= 0) ::close(fd);
}

Watcher& process_watcher() {
  static Watcher* watcher = new Watcher();  // lives as long as the process; its thread must outlast every user
  return *watcher;
}

void Watcher::run() {
  for (;;) {
    pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}, {mountinfo_, POLLPRI, 0}};
    int n = ::poll(fds, mountinfo_ >= 0 ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (mountinfo_ >= 0 && (fds[2].revents & (POLLPRI | POLLERR))) mounts_changed();
    if (fds[0].revents & POLLIN) read_events();
  }
}

void Watcher::read_events() {
  alignas(inotify_event) std::uint8_t bytes[64 * 1024];
  char* const buf = reinterpret_cast<char*>(bytes);
  for (;;) {
    auto got = options_.env->read(fd_, bytes);
    if (!got && got.error() == std::errc::interrupted) continue;
    if (!got || *got == 0) return;
    const std::size_t n = *got;
    std::lock_guard lock(mutex_);
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      std::string_view name = ev->len ? std::string_view(ev->name, ::strnlen(ev->name, ev->len)) : std::string_view();
      handle(ev->wd, ev->mask, name);
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

void Watcher::handle(int wd, std::uint32_t mask, std::string_view name) {
  if (mask & IN_Q_OVERFLOW) {
    for (auto& [_, root] : roots_) invalidate(*root);
    for (Barrier* b : barriers_) b->lost = true;
    cv_.notify_all();
    return;
  }
  if ((mask & IN_CREATE) && name == "ready") {
    bool any = false;
    for (Barrier* b : barriers_)
      if (b->wd == wd) b->arrived = any = true;
    if (any) cv_.notify_all();
  }
  auto it = wd_path_.find(wd);
  if (it == wd_path_.end()) return;  // a watch already given up, or a barrier folder
  const std::string dir = it->second;

  if (mask & IN_IGNORED) {  // the folder is gone (deleted, unmounted): the kernel dropped its watch
    wd_path_.erase(it);
    if (auto pw = path_wd_.find(dir); pw != path_wd_.end() && pw->second == wd) path_wd_.erase(pw);
    --watches_;
    if (auto r = roots_.find(dir); r != roots_.end()) invalidate(*r->second);
    return;
  }
  if (name.empty()) {
    // Events of a folder about itself; below the root its parent reports the same change by name.
    if (auto r = roots_.find(dir); r != roots_.end()) invalidate(*r->second);
    if (mask & IN_UNMOUNT) invalidate_containing(dir);
    return;
  }

  const std::string path = join(dir, name);
  if (mask & IN_ISDIR) {
    if (mask & IN_MOVED_FROM) unwatch_tree(path);
    bool arrived = mask & (IN_CREATE | IN_MOVED_TO);
    // A folder that could not be watched before (no permission) may have become readable.
    bool retry = (mask & IN_ATTRIB) && !path_wd_.contains(path);
    if ((arrived || retry) && !watch_tree(path, true)) invalidate_containing(path);
  }
  // The watches are in place before the change is published, so a walk of this path that starts because of it
  // sees everything the watches miss.
  const std::uint64_t id = ++counter_;
  for (auto& [rp, root] : roots_) {
    if (root->state != Root::State::Valid || !mounts::within(path, rp) || path == rp) continue;
    root->changes[path.substr(rp.size() + (rp == "/" ? 0 : 1))] = id;
    if (root->changes.size() > options_.max_history) {
      // Forget the oldest quarter; a replay reaching back before them would exceed any usable size anyway.
      std::vector<std::uint64_t> ids;
      ids.reserve(root->changes.size());
      for (auto& [_, i] : root->changes) ids.push_back(i);
      auto cut = ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 4);
      std::nth_element(ids.begin(), cut, ids.end());
      const std::uint64_t floor = *cut;
      std::erase_if(root->changes, [&](const auto& kv) { return kv.second <= floor; });
      root->floor = std::max(root->floor, floor);
    }
  }
}

void Watcher::mounts_changed() {
  auto table = mounts::current();
  std::lock_guard lock(mutex_);
  for (auto& [path, root] : roots_)
    if (root->state != Root::State::Invalid && mounts::signature(table, path) != root->mounts) invalidate(*root);
}

Watcher::Added Watcher::add_watch(const std::string& dir) {
  if (watches_ >= options_.max_watches) return Added::Failed;
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) {
    // Gone or unreadable folders are benign: the walk records them and retries them; anything else (the
    // kernel's watch limit, memory) leaves changes unseen.
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) return Added::Gone;
    return Added::Failed;
  }
  auto [it, fresh] = wd_path_.try_emplace(wd, dir);
  if (!fresh) {
    // The same folder seen under a second path (a bind mount, or a folder that moved while we listed) would
    // report its changes under one name only.
    return it->second == dir ? Added::Ok : Added::Failed;
  }
  ++watches_;
  path_wd_[dir] = wd;
  return Added::Ok;
}

bool Watcher::watch_tree(const std::string& top, bool locked) {
  std::vector<std::string> stack{top};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    Added added;
    if (locked) {
      added = add_watch(dir);
    } else {
      std::lock_guard lock(mutex_);
      added = add_watch(dir);
    }
    if (added == Added::Failed) return false;
    if (added == Added::Gone) {
      if (!locked && dir == top) return false;  // the root itself must be watched
      continue;
    }
    // Listed after its watch is in place: a sub-folder created meanwhile is either listed or reported.
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) continue;
      return false;
    }
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (is_dir_entry(dir, e)) stack.push_back(join(dir, e->d_name));
    }
    ::closedir(d);
  }
  return true;
}

void Watcher::unwatch_tree(const std::string& top, bool keep_used) {
  auto first = path_wd_.lower_bound(top);
  const std::string end = top + "0";  // "0" follows "/": the range holds top and what lies below it
  for (auto it = first; it != path_wd_.end() && it->first < end;) {
    if (!mounts::within(it->first, top) || (keep_used && used_by_valid_root(it->first))) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(fd_, it->second);
    wd_path_.erase(it->second);
    --watches_;
    it = path_wd_.erase(it);
  }
}

bool Watcher::used_by_valid_root(const std::string& dir) const {
  for (const auto& [rp, root] : roots_)
    if (root->state != Root::State::Invalid && mounts::within(dir, rp)) return true;
  return false;
}

void Watcher::invalidate(Root& root) {
  root.state = Root::State::Invalid;
  root.changes.clear();
  root.floor = UINT64_MAX;
  // Folders that another root still watches keep their watch.
  unwatch_tree(root.path, true);
}

void Watcher::invalidate_containing(const std::string& path) {
  for (auto& [rp, root] : roots_)
    if (root->state != Root::State::Invalid && mounts::within(path, rp)) invalidate(*root);
}

bool Watcher::barrier(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  Barrier b{-1};
  {
    std::lock_guard lock(mutex_);
    // IN_MASK_ADD keeps the full mask should the folder also lie in a watched tree.
    b.wd = ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD);
    if (b.wd < 0) return false;
    barriers_.push_back(&b);
  }
  bool created = false;
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd >= 0) {
    int f = ::openat(dfd, "ready", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f >= 0) {
      created = true;
      ::close(f);
    }
    ::close(dfd);
  }
  std::unique_lock lock(mutex_);
  bool arrived = created && cv_.wait_for(lock, limit, [&] { return b.arrived || b.lost; }) && b.arrived;
  std::erase(barriers_, &b);
  if (!wd_path_.contains(b.wd)) ::inotify_rm_watch(fd_, b.wd);
  return arrived;
}

std::uint64_t Watcher::checkpoint(const std::filesystem::path& root_path, VolumeId& out) {
  std::lock_guard serial(checkpoints_);
  if (fd_ < 0 || !root_path.is_absolute()) return 0;
  const std::string path = root_path.lexically_normal().string();
  auto id = identity_now(path);
  if (!id || !is_local(path)) return 0;
  const auto table = mounts::current();
  // A volume's root folder is never replayed: the whole volume would be watched and its own mount events lost.
  if (table.empty() || mounts::is_mount_point(table, path)) return 0;
  const std::string sig = mounts::signature(table, path);
  {
    std::lock_guard lock(mutex_);
    auto& slot = roots_[path];
    if (slot && slot->state == Root::State::Valid && slot->identity == *id && slot->mounts == sig) {
      out = volume_;
      return counter_;
    }
    if (slot) invalidate(*slot);
    slot = std::make_unique<Root>();
    slot->path = path;
    slot->identity = *id;
    slot->mounts = sig;
  }
  bool ok = watch_tree(path, false);
  std::lock_guard lock(mutex_);
  Root& root = *roots_[path];
  if (!ok || root.state != Root::State::Watching || identity_now(path) != root.identity) {
    invalidate(root);
    return 0;
  }
  root.state = Root::State::Valid;
  root.floor = ++counter_;
  out = volume_;
  return counter_;
}

bool Watcher::replay(const std::filesystem::path& root_path, std::uint64_t since, std::uint64_t& last,
                     const Record& record) {
  if (fd_ < 0 || !root_path.is_absolute()) return false;
  const std::string path = root_path.lexically_normal().string();
  const auto table = mounts::current();
  const auto id = identity_now(path);
  std::vector<std::string> paths;
  std::uint64_t highest = last;
  {
    std::lock_guard lock(mutex_);
    auto it = roots_.find(path);
    if (it == roots_.end() || it->second->state != Root::State::Valid) return false;
    Root& root = *it->second;
    if (id != root.identity || table.empty() || mounts::signature(table, path) != root.mounts) {
      invalidate(root);
      return false;
    }
    if (since < root.floor || since > counter_) return false;
    for (const auto& [rel, at] : root.changes) {
      if (at <= since) continue;
      paths.push_back(rel);
      highest = std::max(highest, at);
    }
  }
  for (const auto& p : paths)
    if (!record(p)) return false;
  last = highest;
  return true;
}

}  // namespace kw_platform::journal
