#pragma once
// A recursive traversal of a folder that never follows links, keeps at most a few directory handles open, lists
// entries in the order the system gives them, enters other volumes, and reports errors as items so the caller
// can go on.
#include <dirent.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "base/env.hpp"

namespace kw_engine::scan {

enum class EntryType { Dir, Regular, Symlink, Other };

// Paths are the native bytes (std::string): the walk meets hundreds of thousands and only needs their text.
struct TraversalEntry {
  std::string path;
  std::size_t depth = 0;  // 0 for the start itself
  EntryType type = EntryType::Other;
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
};

}  // namespace kw_engine::scan
