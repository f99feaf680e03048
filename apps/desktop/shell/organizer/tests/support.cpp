/*
 * Helpers that let a test lay out files, run one command to its answer and compare a scan's report
 * as plain text.
 */
#include "apps/desktop/shell/organizer/tests/support.hpp"

#include <stdlib.h>

#include <fstream>

#include "tests/support/peer.hpp"

namespace organizer_test {

void put(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A linear congruential generator, so equal arguments give equal bytes. With seed 0, x starts at 1
// and becomes 0x41C67EA6, which makes the first byte 0xC6.
std::string bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::string call(kw_shell::dispatch::Dispatcher& dispatcher, const std::string& name, kw_base::json::Value args,
                 std::shared_ptr<kw_shell::dispatch::Channel> channel) {
  auto answer = std::make_shared<Answer>();
  auto result = answer->promise.get_future();
  if (channel) args["channel"] = kw_base::json::Value{{"__kwChannel", 1}};
  // The lookup resolves just id 1, the one written into the "channel" argument, and gives null for
  // other ids.
  dispatcher.dispatch({name, std::move(args), answer,
                       [channel](std::uint64_t id) { return id == 1 ? channel : nullptr; }});
  return result.get();
}

// Groups and paths keep the report's order: {a, b/c} and {d} give "a,b/c|d".
std::string groups(const organizer::scan::Report& report, const std::filesystem::path& root) {
  std::string out;
  for (const auto& g : report.groups) {
    if (!out.empty()) out += "|";
    for (std::size_t i = 0; i < g.size(); ++i) {
      if (i) out += ",";
      out += std::filesystem::path(g[i].path).lexically_relative(root).generic_string();
    }
  }
  return out;
}

}  // namespace organizer_test
