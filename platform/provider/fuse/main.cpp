// kelpwick-provider: one task's placeholders as a read-only file system. Started by the application's host
// with the provider socket, the task id, the mount point, a scratch folder for fetched content and a control
// connection: it writes 'r' once mounted; 's' asks it to pull the change feed (answered 'k'); 'q' or the end of
// the connection (the application is gone) unmounts and ends it, as SIGTERM, SIGINT and SIGHUP do. Inode = item id + 1, so the root (item 0) is
// the file system's root inode.
#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/provider/fuse/tree.hpp"
#include "platform/provider/xattr.hpp"

namespace {

using kw_platform::provider::fuse::Item;
using kw_platform::provider::fuse::Tree;

// The tree changes only through the feed, whose signals invalidate what the kernel keeps.
constexpr double kTimeout = 3600.0;

// One fetched content, shared by every open handle of the item.
struct Content {
  kw_base::Fd fd;
};

// One fetch per item at a time: later opens wait for it and share its content.
struct Fetching {
  std::mutex mutex;
  std::condition_variable done;
  bool running = false;
  std::weak_ptr<Content> content;
};

// A folder's whole listing is taken at opendir and handed out in slices of whole entries.
struct Listing {
  std::string bytes;
  std::vector<std::size_t> ends;  // where each entry ends (= the offset of the next)
};

// Open handles by number. A release can run on one thread while another still answers a read of the same handle
// (a reader interrupted in the middle closes at once), so a read holds the object itself, never the bare number,
// and a number already released finds nothing.
template <class T>
class Handles {
 public:
  std::uint64_t add(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    map_.emplace(++last_, std::move(value));
    return last_;
  }
  std::shared_ptr<T> find(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
  }
  void remove(std::uint64_t id) {
    std::shared_ptr<T> last;  // dropped outside the lock
    std::lock_guard lock(mutex_);
    if (auto it = map_.find(id); it != map_.end()) {
      last = std::move(it->second);
      map_.erase(it);
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<T>> map_;
  std::uint64_t last_ = 0;
};

struct State {
  std::unique_ptr<Tree> tree;
  fuse_session* session = nullptr;
  std::string mount;
  std::mutex fetch_mutex;
  std::map<std::uint64_t, std::shared_ptr<Fetching>> fetches;
  Handles<Content> files;
  Handles<Listing> folders;
};

State g;

struct stat attr_of(const Item& it) {
  struct stat st{};
  st.st_ino = it.id + 1;
  st.st_mode = it.folder ? (S_IFDIR | 0555) : (S_IFREG | 0444);
  st.st_nlink = it.folder ? 2 : 1;
  st.st_uid = ::getuid();
  st.st_gid = ::getgid();
  st.st_size = static_cast<off_t>(it.size);
  st.st_blocks = static_cast<blkcnt_t>((it.size + 511) / 512);
  st.st_mtim.tv_sec = it.modified;
  st.st_ctim.tv_sec = it.modified;
  st.st_atim.tv_sec = it.modified;
  return st;
}

std::uint64_t id_of(fuse_ino_t ino) { return static_cast<std::uint64_t>(ino) - 1; }

void reply_item(fuse_req_t req, std::uint64_t id, bool entry) {
  bool failed = false;
  auto it = g.tree->item(id, failed);
  if (!it) {
    fuse_reply_err(req, failed ? EIO : ENOENT);
    return;
  }
  auto st = attr_of(*it);
  if (!entry) {
    fuse_reply_attr(req, &st, kTimeout);
    return;
  }
  fuse_entry_param e{};
  e.ino = it->id + 1;
  e.attr = st;
  e.attr_timeout = kTimeout;
  e.entry_timeout = kTimeout;
  fuse_reply_entry(req, &e);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto kids = g.tree->children(id_of(parent));
  if (!kids) return (void)fuse_reply_err(req, EIO);
  auto it = std::find_if(kids->begin(), kids->end(), [&](const Item& k) { return k.name == name; });
  if (it == kids->end()) return (void)fuse_reply_err(req, ENOENT);
  reply_item(req, it->id, true);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { reply_item(req, id_of(ino), false); }

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  bool failed = false;
  auto self = g.tree->item(id_of(ino), failed);
  if (!self) return (void)fuse_reply_err(req, failed ? EIO : ENOENT);
  if (!self->folder) return (void)fuse_reply_err(req, ENOTDIR);
  auto kids = g.tree->children(self->id);
  if (!kids) return (void)fuse_reply_err(req, EIO);
  auto list = std::make_shared<Listing>();
  auto* buf = &list->bytes;
  auto add = [&](const char* name, fuse_ino_t child, bool folder) {
    struct stat st{};
    st.st_ino = child;
    st.st_mode = folder ? S_IFDIR : S_IFREG;
    std::size_t need = fuse_add_direntry(req, nullptr, 0, name, nullptr, 0);
    std::size_t at = buf->size();
    buf->resize(at + need);
    fuse_add_direntry(req, buf->data() + at, need, name, &st, static_cast<off_t>(at + need));
    list->ends.push_back(at + need);
  };
  add(".", ino, true);
  add("..", self->id == 0 ? ino : self->parent + 1, true);
  for (const auto& k : *kids) add(k.name.c_str(), k.id + 1, k.folder);
  fi->fh = g.folders.add(std::move(list));
  fuse_reply_open(req, fi);
}

void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  const auto list = g.folders.find(fi->fh);
  if (!list) return (void)fuse_reply_err(req, EBADF);
  if (off < 0 || static_cast<std::size_t>(off) >= list->bytes.size()) return (void)fuse_reply_buf(req, nullptr, 0);
  const std::size_t from = static_cast<std::size_t>(off);
  std::size_t end = from;
  for (auto e : list->ends) {
    if (e <= from) continue;
    if (e - from > size) break;
    end = e;
  }
  fuse_reply_buf(req, list->bytes.data() + from, end - from);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  g.folders.remove(fi->fh);
  fuse_reply_err(req, 0);
}

std::shared_ptr<Fetching> fetching_of(std::uint64_t id) {
  std::lock_guard lock(g.fetch_mutex);
  auto& f = g.fetches[id];
  if (!f) f = std::make_shared<Fetching>();
  return f;
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) return (void)fuse_reply_err(req, EROFS);
  bool failed = false;
  auto it = g.tree->item(id_of(ino), failed);
  if (!it) return (void)fuse_reply_err(req, failed ? EIO : ENOENT);
  if (it->folder) return (void)fuse_reply_err(req, EISDIR);
  auto f = fetching_of(it->id);
  std::shared_ptr<Content> content;
  {
    std::unique_lock lock(f->mutex);
    f->done.wait(lock, [&] { return !f->running; });
    content = f->content.lock();
    if (!content) f->running = true;
  }
  if (!content) {
    auto fetched = g.tree->fetch(*it);
    std::lock_guard lock(f->mutex);
    f->running = false;
    if (fetched) {
      content = std::make_shared<Content>(Content{std::move(*fetched)});
      f->content = content;
    }
    f->done.notify_all();
    if (!fetched) return (void)fuse_reply_err(req, fetched.error());
  }
  fi->fh = g.files.add(std::move(content));
  fi->keep_cache = 1;  // an item's content never changes: a new version is a new item
  fuse_reply_open(req, fi);
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  const auto content = g.files.find(fi->fh);
  if (!content) return (void)fuse_reply_err(req, EBADF);
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = content->fd.get();
  buf.buf[0].pos = off;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  g.files.remove(fi->fh);
  fuse_reply_err(req, 0);
}

void reply_bytes(fuse_req_t req, const std::string& value, size_t size) {
  if (size == 0) return (void)fuse_reply_xattr(req, value.size());
  if (size < value.size()) return (void)fuse_reply_err(req, ERANGE);
  fuse_reply_buf(req, value.data(), value.size());
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  if (ino == FUSE_ROOT_ID || std::strcmp(name, kw_platform::provider::kItemAttribute) != 0)
    return (void)fuse_reply_err(req, ENODATA);
  reply_bytes(req, kw_platform::provider::item_attribute(g.tree->task(), id_of(ino)), size);
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  std::string names;
  if (ino != FUSE_ROOT_ID) names = std::string(kw_platform::provider::kItemAttribute) + '\0';
  reply_bytes(req, names, size);
}

// The kernel's own unmount ends the session loop in every worker thread at once.
void unmount() {
  if (::geteuid() == 0 && ::umount2(g.mount.c_str(), MNT_DETACH) == 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("fusermount3", "fusermount3", "-u", "-z", "--", g.mount.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid > 0) ::waitpid(pid, nullptr, 0);
}

void signal_changes() {
  auto touched = g.tree->pull_changes();
  if (!touched) return;
  for (const auto& t : *touched) {
    fuse_lowlevel_notify_inval_inode(g.session, t.parent + 1, 0, 0);
    if (!t.name.empty())
      fuse_lowlevel_notify_inval_entry(g.session, t.parent + 1, t.name.c_str(), t.name.size());
    if (t.gone) fuse_lowlevel_notify_inval_inode(g.session, *t.gone + 1, 0, 0);
  }
}

// Leaves the mount behind no more: ends the loop and detaches the mount, so nothing is left "not connected".
void finish() {
  fuse_session_exit(g.session);
  unmount();
}

// A signal ends the provider the way the application's 'q' does.
void await_signal(sigset_t set) {
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  finish();
}

void control(int fd) {
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == 'q') break;
    if (c == 's') {
      signal_changes();
      char k = 'k';
      if (::send(fd, &k, 1, MSG_NOSIGNAL) != 1) break;
    }
  }
  finish();
}

int usage() {
  ::fprintf(stderr, "usage: kelpwick-provider SOCKET TASK MOUNTPOINT SCRATCH CONTROL-FD\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return usage();
  const int control_fd = std::atoi(argv[5]);
  if (control_fd < 3) return usage();
  // Blocked in every thread from here on (they inherit it); one thread takes them and unmounts.
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, sig);
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  g.tree = std::make_unique<Tree>(argv[1], argv[2], argv[4]);
  g.mount = argv[3];
  if (!g.tree->start()) return 1;

  fuse_lowlevel_ops ops{};
  ops.lookup = op_lookup;
  ops.getattr = op_getattr;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.open = op_open;
  ops.read = op_read;
  ops.release = op_release;
  ops.getxattr = op_getxattr;
  ops.listxattr = op_listxattr;

  char prog[] = "kelpwick-provider", o[] = "-o", opts[] = "ro,default_permissions,fsname=kelpwick";
  char* fargv[] = {prog, o, opts, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fargv);
  g.session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (!g.session) return 1;
  if (fuse_session_mount(g.session, g.mount.c_str()) != 0) {
    fuse_session_destroy(g.session);
    return 1;
  }
  char ready = 'r';
  if (::send(control_fd, &ready, 1, MSG_NOSIGNAL) != 1) {
    fuse_session_unmount(g.session);
    fuse_session_destroy(g.session);
    return 1;
  }
  std::thread(control, control_fd).detach();
  std::thread(await_signal, ending).detach();
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(cfg, 16);
  int rc = fuse_session_loop_mt(g.session, cfg);
  fuse_loop_cfg_destroy(cfg);
  fuse_session_unmount(g.session);
  fuse_session_destroy(g.session);
  return rc == 0 ? 0 : 1;
}
