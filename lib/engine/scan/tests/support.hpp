#pragma once
// Fixtures of the scan tests: a source tree with its index beside it, readers of the index, b3sum, and running a
// piece of a test as the unprivileged user "nobody".
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace scan_test {

namespace fs = std::filesystem;

struct Source {
  fs::path base;   // scratch folder holding both
  fs::path root;   // the source folder (canonical)
  fs::path data;   // the folder of the index
  fs::path index;  // the index file
};

Source make_source(const std::string& tag);

void write_file(const fs::path& p, std::string_view content);
std::string read_bytes(const fs::path& p);
std::string pattern(std::size_t size, unsigned seed = 1);

// The lowercase hex digest that b3sum reports for a file.
std::string b3sum(const fs::path& p);

struct Row {
  std::optional<std::string> digest;  // hex
  std::int64_t size = 0;
  int seen = 0;
  std::optional<std::int64_t> mode;
  int dirty = 1;
};
std::map<std::string, Row> entries(const fs::path& index);
std::map<std::string, std::string> skipped(const fs::path& index);
std::map<std::string, std::string> mounts(const fs::path& index);
// (checkpoint, full_at) of every journal row.
std::vector<std::pair<std::int64_t, std::int64_t>> journal(const fs::path& index);
void sql(const fs::path& index, const std::string& statement);

// Runs `body` in a forked child as user and group nobody; returns its exit status (or -1 when it did not exit).
int as_nobody(const std::function<int()>& body);

// A private mount namespace for this test process, so its mounts vanish with it.
bool private_mounts();

}  // namespace scan_test
