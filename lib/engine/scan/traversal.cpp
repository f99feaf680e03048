/*
 * Walks a folder tree depth first, one item per call, with an explicit stack of listings instead
 * of recursion. A folder is handed out before it is entered: it waits in a pending slot until the
 * next call opens it, which leaves the caller a moment to cancel the descent. When listing handles
 * run out, the shallowest open listing is read into memory and closed, and its frame then serves
 * names from there. A failed open or read becomes an item, and the following call resumes with
 * whatever is left on the stack.
 */
#include "engine/scan/traversal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kw_engine::scan {
namespace {

// Call it right after the failure, since any later call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

EntryType type_of_mode(unsigned m) {
  if (S_ISDIR(m)) return EntryType::Dir;
  if (S_ISREG(m)) return EntryType::Regular;
  if (S_ISLNK(m)) return EntryType::Symlink;
  return EntryType::Other;
}

// Empty means the file system did not report a type, so the caller has to stat the entry.
std::optional<EntryType> type_of_dirent(unsigned char t) {
  switch (t) {
    case DT_DIR: return EntryType::Dir;
    case DT_REG: return EntryType::Regular;
    case DT_LNK: return EntryType::Symlink;
    case DT_UNKNOWN: return std::nullopt;
    default: return EntryType::Other;
  }
}

bool dots(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

}  // namespace

Folder::~Folder() {
  ::close(fd);
  alive->fetch_sub(1, std::memory_order_relaxed);
}

Traversal::Traversal(std::filesystem::path start, bool yield_start, std::size_t max_open, kw_base::Env& env)
    : start_(std::move(start)), yield_start_(yield_start), max_open_(max_open < 1 ? 1 : max_open), env_(&env) {}

Traversal::Traversal(Traversal&& o) noexcept
    : stack_(std::move(o.stack_)),
      pending_(std::move(o.pending_)),
      start_(std::move(o.start_)),
      yield_start_(o.yield_start_),
      max_open_(o.max_open_),
      env_(o.env_),
      open_(o.open_),
      folders_(std::move(o.folders_)) {
  // The source's destructor must find no frames, or it would close handles that now belong to this
  // object.
  o.stack_.clear();
  o.open_ = 0;
}

Traversal::~Traversal() {
  for (auto& f : stack_)
    if (f.handle) env_->close(f.handle);
}

void Traversal::close_oldest() {
  for (auto& f : stack_) {
    if (!f.handle) continue;
    // A null from the listing means either its end or a failure; only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    while (const dirent* e = env_->next(f.handle))
      if (!dots(e->d_name)) f.rest.emplace_back(e->d_name, e->d_type);
    if (errno) f.error = last_error();
    env_->close(f.handle);
    f.handle = nullptr;
    --open_;
    return;
  }
}

std::optional<TraversalError> Traversal::push(const std::string& dir, std::size_t depth) {
  // Room is made before opening, so listing handles never exceed the limit: with 10 open, entering
  // an eleventh level first drains the topmost one.
  if (open_ >= max_open_) close_oldest();
  auto fd = env_->open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return TraversalError{dir, fd.error()};
  // The listing takes a descriptor of its own on the same folder; the first one stays for the entries.
  std::shared_ptr<const Folder> folder;
  // Only this function raises the count, while entries released on other threads can only lower
  // it, so checking and then adding does not overshoot the limit.
  if (folders_->load(std::memory_order_relaxed) < kFolders) {
    if (auto again = env_->open_at(*fd, ".", O_RDONLY | O_DIRECTORY)) {
      folders_->fetch_add(1, std::memory_order_relaxed);
      folder = std::make_shared<const Folder>(*fd, folders_);
      // The first descriptor now belongs to the shared folder, so the listing must use the second.
      // If the second open fails, the walk goes on without a shared folder.
      fd = again;
    }
  }
  auto listing = env_->list(*fd);
  if (!listing) {
    ::close(*fd);
    return TraversalError{dir, listing.error()};
  }
  DIR* d = *listing;
  ++open_;
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  stack_.push_back(Frame{std::move(prefix), depth, d, {}, 0, {}, std::move(folder)});
  return std::nullopt;
}

std::optional<TraversalItem> Traversal::next() {
  if (start_) {
    std::filesystem::path start = std::move(*start_);
    // A moved-from optional still holds a value, so without the reset the next call would start
    // over.
    start_.reset();
    if (yield_start_) {
      auto st = env_->stat(start.c_str(), false, STATX_TYPE);
      if (!st) return TraversalError{start.native(), st.error()};
      TraversalEntry e{start.native(), 0, type_of_mode(st->stx_mode), nullptr, 0};
      if (e.type == EntryType::Dir) pending_.emplace(start.native(), 0);
      return e;
    }
    if (auto err = push(start.native(), 0)) return *err;
  }
  if (pending_) {
    auto [dir, depth] = std::move(*pending_);
    pending_.reset();
    if (auto err = push(dir, depth)) return *err;
  }
  while (!stack_.empty()) {
    Frame& f = stack_.back();
    std::string name;
    unsigned char dtype = DT_UNKNOWN;
    if (f.handle) {
      errno = 0;
      const dirent* e = env_->next(f.handle);
      while (e && dots(e->d_name)) e = env_->next(f.handle);
      if (!e) {
        // Taken before the handle is closed, as closing may change errno.
        auto ec = errno ? last_error() : std::error_code();
        // Copied because popping the frame destroys the string that f refers to.
        std::string dir = f.dir;
        env_->close(f.handle);
        --open_;
        stack_.pop_back();
        if (ec) return TraversalError{dir.substr(0, dir.size() - 1), ec};
        continue;
      }
      name = e->d_name;
      dtype = e->d_type;
    } else {
      if (f.pos >= f.rest.size()) {
        auto ec = f.error;
        std::string dir = f.dir;
        stack_.pop_back();
        if (ec) return TraversalError{dir.substr(0, dir.size() - 1), ec};
        continue;
      }
      name = std::move(f.rest[f.pos].first);
      dtype = f.rest[f.pos].second;
      ++f.pos;
    }
    std::string path = f.dir + name;
    const std::size_t depth = f.depth + 1;
    auto type = type_of_dirent(dtype);
    if (!type) {
      auto st = env_->stat(path.c_str(), false, STATX_TYPE);
      if (!st) return TraversalError{path, st.error()};
      type = type_of_mode(st->stx_mode);
    }
    // Copies the path, which the next line moves away. For "/a/" and "b" the entry gets "/a/b"
    // with its name at offset 3.
    if (*type == EntryType::Dir) pending_.emplace(path, depth);
    return TraversalEntry{std::move(path), depth, *type, f.folder, f.dir.size()};
  }
  return std::nullopt;
}

}  // namespace kw_engine::scan
