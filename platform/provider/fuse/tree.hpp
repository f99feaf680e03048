#pragma once
// What the placeholder file system knows of a domain's tree, asked from the application over the provider
// socket: items by id, folder listings, the change feed from the anchor taken at mount, and fetching one file's
// content into an unnamed temporary file whose byte count must equal the item's size.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"

namespace kw_platform::provider::fuse {

struct Item {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  std::string name;
  bool folder = true;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
};

// A folder whose listing changed, and the name that appeared or went in it.
struct Touched {
  std::uint64_t parent = 0;
  std::string name;
  std::optional<std::uint64_t> gone;  // the item that was deleted
};

class Tree {
 public:
  Tree(std::filesystem::path socket, std::string task, std::filesystem::path scratch);

  // Takes the change feed's anchor; false when the application does not answer.
  bool start();
  // The item (0: the root); none when it does not exist or the application did not answer (`failed` set).
  std::optional<Item> item(std::uint64_t id, bool& failed);
  // The folder's children in id order; none when the application did not answer.
  std::optional<std::vector<Item>> children(std::uint64_t folder);
  // Pulls the changes since the last pull; the folders whose listing must be dropped.
  std::optional<std::vector<Touched>> pull_changes();
  // The item's content in an unnamed temporary file; an errno value on failure (EIO when the answer is not
  // exactly `size` bytes).
  std::expected<kw_base::Fd, int> fetch(const Item& item);

  const std::string& task() const { return task_; }

 private:
  std::optional<std::string> ask(const std::string& op, std::uint64_t item, std::uint64_t after);
  std::filesystem::path socket_;
  std::string task_;
  std::filesystem::path scratch_;
  std::mutex mutex_;
  std::map<std::uint64_t, Item> items_;
  std::map<std::uint64_t, std::vector<std::uint64_t>> listed_;
  std::uint64_t anchor_ = 0;
  std::int64_t mounted_at_ = 0;
};

}  // namespace kw_platform::provider::fuse
