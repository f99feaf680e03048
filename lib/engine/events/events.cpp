/*
 * Connects the scan to the process's file watcher and builds the set of changed paths. A
 * checkpoint first makes the watcher catch up by means of a temporary folder beside the index,
 * then asks for the position of the root. A replay passes each path reported since a position
 * through a filter into an ordered set. A failure at any stage gives an absent result, not a
 * partial one.
 */
#include "engine/events/events.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/components.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "platform/journal/watcher.hpp"

namespace kw_engine::events {
namespace fs = std::filesystem;
namespace {

bool plain_text(std::string_view s) {
  return kw_base::utf8::valid(s) && s.find('\0') == std::string_view::npos;
}

// A fresh folder ".tmp" + 6 random characters inside `parent`, removed with its contents when dropped.
class TempFolder {
 public:
  static std::optional<TempFolder> create(const fs::path& parent) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // mkdir fails with EEXIST when the name is taken, and only then is another name tried; other
    // errors give up at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::array<std::uint8_t, 6> bytes{};
      if (!kw_base::random::fill(bytes)) return std::nullopt;
      std::string name = ".tmp";
      // The array's size includes the terminating NUL, so subtracting one keeps the index among
      // the 62 characters.
      for (auto b : bytes) name.push_back(kChars[b % (sizeof kChars - 1)]);
      fs::path p = parent / name;
      if (::mkdir(p.c_str(), 0700) == 0) return TempFolder(std::move(p));
      if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
  }
  // Clearing the source makes its destructor skip the removal, so the folder has one owner and
  // survives the move out of create().
  TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempFolder(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

class Inotify final : public Journal {
 public:
  std::optional<Position> checkpoint(const fs::path& root, const fs::path& index) override {
    std::error_code ec;
    fs::path parent = fs::absolute(index, ec).parent_path();
    if (ec || parent.empty()) return std::nullopt;
    auto temp = TempFolder::create(parent);
    if (!temp) return std::nullopt;
    // The barrier runs on the index's volume: it only proves that the queue has caught up with the present.
    fs::path folder = fs::canonical(temp->path(), ec);
    if (ec || !plain_text(folder.native())) return std::nullopt;
    auto& watcher = kw_platform::journal::process_watcher();
    if (!watcher.barrier(folder)) return std::nullopt;
    if (!plain_text(root.native())) return std::nullopt;
    Position pos;
    // The watcher returns the id and fills in the volume; an id of 0 is treated as no position.
    pos.id = watcher.checkpoint(root, pos.volume);
    if (pos.id == 0) return std::nullopt;
    return pos;
  }

  std::optional<ChangeSet> replay(const fs::path& root, std::uint64_t since, std::uint64_t& last) override {
    if (!plain_text(root.native())) return std::nullopt;
    ChangeSet set;
    // The callback hands back the verdict of record(), so the watcher learns when a path was
    // refused.
    if (!kw_platform::journal::process_watcher().replay(root, since, last,
                                                         [&](std::string_view p) { return record(set, p); }))
      return std::nullopt;
    return set;
  }
};

}  // namespace

// Plain byte order would put "a-b" between "a" and "a/b", since "-" sorts below "/". Here the
// order is "a", "a/b", "a-b". Adding one to the other bytes keeps even a NUL apart from the slash.
bool ComponentOrder::operator()(std::string_view a, std::string_view b) const noexcept {
  // Byte order with "/" below every other byte: that is the order of the components one by one.
  auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    int x = key(a[i]), y = key(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool record(ChangeSet& set, std::string_view path) {
  if (!kw_base::utf8::valid(path)) return false;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // A path of slashes only is empty by now. The size is tested before the insert, so a full set
  // refuses even a path it already holds.
  if (path.empty() || set.size() >= kMaxChanges) return false;
  if (path.front() == '/') return false;
  for (std::string_view part : kw_base::components(path)) {
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
  }
  set.emplace(path);
  return true;
}

Journal& system() {
  // Built on first use and shared by all callers; the language makes this initialization
  // thread-safe.
  static Inotify journal;
  return journal;
}

std::optional<Position> checkpoint(const fs::path& root, const fs::path& index) {
  return system().checkpoint(root, index);
}

std::optional<ChangeSet> replay(const fs::path& root, std::uint64_t since, std::uint64_t& last) {
  return system().replay(root, since, last);
}

}  // namespace kw_engine::events
