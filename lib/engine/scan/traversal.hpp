#pragma once
// A recursive traversal of a folder that never follows links, keeps at most a few directory handles open, lists
// entries in the order the system gives them, enters other volumes, and reports errors as items so the caller
// can go on.
#include <dirent.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "base/env.hpp"

namespace kw_engine::scan {

enum class EntryType { Dir, Regular, Symlink, Other };

// A listed folder kept open while its entries are examined, so that they are reached by name inside it rather
// than by a lookup of the whole path for each of them. Closed with the last entry that holds it.
struct Folder {
  int fd = -1;
  std::shared_ptr<std::atomic<std::size_t>> alive;  // the traversal's count of open folders
  Folder(int f, std::shared_ptr<std::atomic<std::size_t>> count) : fd(f), alive(std::move(count)) {}
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

// Paths are the native bytes (std::string): the walk meets hundreds of thousands and only needs their text.
struct TraversalEntry {
  std::string path;
  std::size_t depth = 0;  // 0 for the start itself
  EntryType type = EntryType::Other;
  // The folder it was listed from, when the traversal still had a handle to spare, and where its name begins in
  // `path`.
  std::shared_ptr<const Folder> folder;
  std::size_t name_at = 0;

  const char* name() const { return path.c_str() + name_at; }
};

struct TraversalError {
  std::optional<std::string> path;  // absent when the error names none
  std::error_code io;                         // empty for an error without one (never raised without links)
};

using TraversalItem = std::variant<TraversalEntry, TraversalError>;

class Traversal {
 public:
  // `yield_start`: hand out the start itself as the first entry (depth 0); otherwise begin with its contents.
  explicit Traversal(std::filesystem::path start, bool yield_start = true, std::size_t max_open = 10,
                     kw_base::Env& env = kw_base::Env::real());
  Traversal(Traversal&&) noexcept;
  Traversal& operator=(Traversal&&) = delete;
  ~Traversal();

  std::optional<TraversalItem> next();
  // Do not descend into the folder handed out last.
  void skip_descend() { pending_.reset(); }

 private:
  struct Frame {
    std::string dir;  // with a trailing "/"
    std::size_t depth;
    DIR* handle = nullptr;
    std::vector<std::pair<std::string, unsigned char>> rest;  // read ahead once the handle had to be closed
    std::size_t pos = 0;
    std::error_code error;  // a failure while reading ahead, reported once `rest` is handed out
    std::shared_ptr<const Folder> folder;  // absent when the traversal had no handle to spare
  };
  std::optional<TraversalError> push(const std::string& dir, std::size_t depth);
  void close_oldest();

  std::vector<Frame> stack_;
  std::optional<std::pair<std::string, std::size_t>> pending_;  // a folder handed out and not yet entered
  std::optional<std::filesystem::path> start_;                  // not yet handed out or entered
  bool yield_start_;
  std::size_t max_open_;
  kw_base::Env* env_;
  std::size_t open_ = 0;
  // Folders held for their entries (beyond the listing handles above), up to kFolders at once.
  std::shared_ptr<std::atomic<std::size_t>> folders_ = std::make_shared<std::atomic<std::size_t>>(0);

 public:
  static constexpr std::size_t kFolders = 64;
};

}  // namespace kw_engine::scan
