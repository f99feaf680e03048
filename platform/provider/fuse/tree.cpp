/*
 * Answers questions about one task's items by asking the application over its socket and keeping
 * the replies in memory. start() must run first, as it sets the anchor from which pull_changes()
 * reads. item() and children() fill the two caches, and pull_changes() drops what the feed says
 * has changed, so the next call asks again. The mutex guards the caches and the anchor but is not
 * held during a request, so a slow answer does not block lookups that the caches can serve.
 * fetch() uses neither cache.
 */
#include "platform/provider/fuse/tree.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>

#include "base/json.hpp"
#include "platform/provider/socket/protocol.hpp"

namespace kw_platform::provider::fuse {

namespace json = kw_base::json;
namespace ps = kw_platform::provider::socket;

namespace {

// A page shorter than this ends the paging loops, so it must not exceed the number of entries the
// application sends per page. With pages of 50, 120 children come as 50, 50 and 20; exactly 100
// take a third, empty page.
constexpr std::size_t kPage = 50;
// A fetch can wait for a slow target: the application writes within its own time-out or closes.
constexpr std::chrono::milliseconds kWait{120000};

// Turns one record into an Item, or nothing when a field is absent or has the wrong type.
std::optional<Item> item_of(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = v.find("id"), parent = v.find("parent"), name = v.find("name"), number = v.find("number"),
       size = v.find("size"), modified = v.find("modified");
  if (id == v.end() || parent == v.end() || name == v.end() || number == v.end() || size == v.end() ||
      modified == v.end() || !name->is_string())
    return std::nullopt;
  Item it;
  auto i = json::as_u64(*id), p = json::as_u64(*parent), s = json::as_u64(*size);
  auto m = json::as_i64(*modified);
  // Id 0 is the root, which item() answers itself, so a record may not claim it.
  if (!i || !p || !s || !m || *i == 0) return std::nullopt;
  it.id = *i;
  it.parent = *p;
  it.name = name->get<std::string>();
  // A null number marks a folder, whose size is then set to 0 whatever the record says.
  it.folder = number->is_null();
  it.size = it.folder ? 0 : *s;
  it.modified = *m;
  // A name that cannot be a directory entry is not shown.
  if (it.name.empty() || it.name == "." || it.name == ".." || it.name.find('/') != std::string::npos ||
      it.name.find('\0') != std::string::npos)
    return std::nullopt;
  return it;
}

// No answer, text that does not parse and a value that is not an array all come out as nothing; an
// empty array is a valid answer.
std::optional<json::Value> array_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = json::parse_strict(*text);
  if (!v || !v->is_array()) return std::nullopt;
  return *v;
}

}  // namespace

Tree::Tree(std::filesystem::path socket, std::string task, std::filesystem::path scratch)
    : socket_(std::move(socket)), task_(std::move(task)), scratch_(std::move(scratch)),
      mounted_at_(static_cast<std::int64_t>(::time(nullptr))) {}

std::optional<std::string> Tree::ask(const std::string& op, std::uint64_t item, std::uint64_t after) {
  return ps::ask_text(socket_, ps::Request{op, task_, item, after}, kWait);
}

bool Tree::start() {
  auto text = ask("anchor", 0, 0);
  if (!text) return false;
  auto v = json::parse_strict(*text);
  if (!v) return false;
  auto a = json::as_u64(*v);
  if (!a) return false;
  std::lock_guard lock(mutex_);
  anchor_ = *a;
  return true;
}

std::optional<Item> Tree::item(std::uint64_t id, bool& failed) {
  failed = false;
  // The root is never asked for; its time is the moment this object was made.
  if (id == 0) return Item{0, 0, "", true, 0, mounted_at_};
  {
    std::lock_guard lock(mutex_);
    if (auto it = items_.find(id); it != items_.end()) return it->second;
  }
  auto v = array_of(ask("item", id, 0));
  if (!v) {
    failed = true;
    return std::nullopt;
  }
  // An empty array means no such item, so `failed` stays false and the file system replies ENOENT
  // instead of EIO.
  if (v->empty()) return std::nullopt;
  auto it = item_of(v->front());
  if (!it || it->id != id) return std::nullopt;
  std::lock_guard lock(mutex_);
  items_[id] = *it;
  return it;
}

std::optional<std::vector<Item>> Tree::children(std::uint64_t folder) {
  {
    std::lock_guard lock(mutex_);
    if (auto l = listed_.find(folder); l != listed_.end()) {
      std::vector<Item> out;
      // at() throws on an id missing from items_, so both maps must be changed under the same
      // lock.
      for (auto id : l->second) out.push_back(items_.at(id));
      return out;
    }
  }
  std::vector<Item> out;
  for (std::uint64_t after = 0;;) {
    auto v = array_of(ask("children", folder, after));
    if (!v) return std::nullopt;
    for (const auto& e : *v) {
      auto it = item_of(e);
      if (!it) continue;
      // A repeated or lower id could make the loop ask for the same page for ever. The whole
      // listing is given up and nothing of it is cached.
      if (it->id <= after) return std::nullopt;  // pages must move forward
      after = it->id;
      out.push_back(*it);
    }
    if (v->size() < kPage) break;
  }
  // The caches are touched only once all pages are in, so a failure midway leaves no partial
  // listing.
  std::lock_guard lock(mutex_);
  auto& ids = listed_[folder];
  ids.clear();
  for (const auto& it : out) {
    items_[it.id] = it;
    ids.push_back(it.id);
  }
  return out;
}

std::optional<std::vector<Touched>> Tree::pull_changes() {
  std::uint64_t after;
  {
    std::lock_guard lock(mutex_);
    after = anchor_;
  }
  std::vector<Touched> touched;
  for (;;) {
    auto v = array_of(ask("changes", 0, after));
    if (!v) return std::nullopt;
    for (const auto& c : *v) {
      if (!c.is_object() || !c.contains("sequence") || !c.contains("item") || !c.contains("parent")) continue;
      auto seq = json::as_u64(c["sequence"]), item = json::as_u64(c["item"]), parent = json::as_u64(c["parent"]);
      // Sequences must rise strictly. On failure anchor_ keeps its old value, so the next pull
      // asks for the same changes again.
      if (!seq || !item || !parent || *seq <= after) return std::nullopt;
      after = *seq;
      // The name stays empty when the record is absent or unusable; signal_changes() then
      // invalidates the folder but no entry in it.
      Touched t{*parent, "", std::nullopt};
      const auto& removed = c.contains("removed") ? c["removed"] : json::Value();
      if (removed.is_string()) {
        auto path = removed.get<std::string>();
        // Only the last part of the path is the entry's name: "a/b/c.txt" gives "c.txt", and a
        // path without a slash is taken whole.
        t.name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        t.gone = *item;
      } else if (c.contains("record")) {
        if (auto it = item_of(c["record"])) t.name = it->name;
      }
      touched.push_back(std::move(t));
    }
    if (v->size() < kPage) break;
  }
  std::lock_guard lock(mutex_);
  anchor_ = after;
  for (const auto& t : touched) {
    listed_.erase(t.parent);
    if (t.gone) items_.erase(*t.gone);
  }
  return touched;
}

std::expected<kw_base::Fd, int> Tree::fetch(const Item& item) {
  // O_TMPFILE gives a file without a name that vanishes with its last descriptor, so the early
  // returns below leave nothing to clean up.
  kw_base::Fd tmp(::open(scratch_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!tmp) return std::unexpected(errno);
  auto conn = ps::ask(socket_, ps::Request{"fetch", task_, item.id, 0}, kWait);
  if (!conn) return std::unexpected(EIO);
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  bool lead = false;
  for (;;) {
    ssize_t n = ::recv(conn->get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(EIO);
    if (n == 0) break;
    const char* at = buf.data();
    std::size_t len = static_cast<std::size_t>(n);
    if (!lead) {
      // The first byte of the stream is a marker and not content, so it is neither counted nor
      // written: a 5-byte item arrives as 6 bytes, an empty one as the marker alone.
      if (*at != ps::kFetched) return std::unexpected(EIO);
      lead = true;
      ++at;
      --len;
    }
    total += len;
    // More than the item holds is as wrong as less; stop reading early.
    if (total > item.size) return std::unexpected(EIO);
    // write() may take less than it is given, so the rest is offered again.
    while (len > 0) {
      ssize_t w = ::write(tmp.get(), at, len);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::unexpected(w < 0 ? errno : EIO);
      at += w;
      len -= static_cast<std::size_t>(w);
    }
  }
  // The answer has no length of its own: its end is the end of the stream, so an application that died or
  // timed out mid-way looks like a shorter file. Only the item's own size proves the content whole.
  if (!lead || total != item.size) return std::unexpected(EIO);
  // The file offset is left at the end; readers must give their own position, as op_read does.
  return tmp;
}

}  // namespace kw_platform::provider::fuse
