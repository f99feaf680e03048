// Uploads through Direct::put for the file-backend benchmark (bench/files/run): one big file, or every file of
// a folder, over one connection. Prints the seconds taken, and nothing else, on success.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/direct/direct.hpp"

using namespace kw_storage;

// The exit code is 2 for a wrong argument count and 1 for a failed open or upload; error texts go
// to stderr, so stdout holds the time or stays empty.
int main(int argc, char** argv) {
  if (argc != 8) {
    fmt::print(stderr, "usage: {} sftp|ftp|ftps PORT USER PASSWORD FOLDER big|many SOURCE\n", argv[0]);
    return 2;
  }
  direct::files::Address address{argv[1], "127.0.0.1", static_cast<std::uint16_t>(std::stoi(argv[2]))};
  const std::string mode = argv[6];
  const std::filesystem::path source = argv[7];
  std::vector<std::filesystem::path> inputs;
  // Any other word than "big" takes the folder branch.
  if (mode == "big") {
    inputs.push_back(source);
  } else {
    for (const auto& e : std::filesystem::directory_iterator(source)) inputs.push_back(e.path());
    // directory_iterator gives no fixed order; sorting makes every run upload the same sequence.
    std::sort(inputs.begin(), inputs.end());
  }
  // The clock starts after the listing but before the connection is opened, so connecting counts
  // and reading the folder does not.
  const auto start = std::chrono::steady_clock::now();
  auto files = direct::files::Files::open(address, argv[5], argv[3], argv[4]);
  if (!files) {
    fmt::print(stderr, "open: {}\n", files.error().code());
    return 1;
  }
  direct::Direct d(std::move(*files));
  // Files go one after another, each stored under its bare file name; the first failure ends the
  // run without a time.
  for (const auto& p : inputs) {
    auto f = LocalFile::open_read(p);
    if (!f) {
      fmt::print(stderr, "{}: {}\n", p.string(), f.error().message());
      return 1;
    }
    auto r = d.put(p.filename().string(), *f);
    if (!r) {
      fmt::print(stderr, "put {}: {}\n", p.filename().string(), r.error().code());
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  fmt::print("{:.3f}\n", took.count());
  return 0;
}
