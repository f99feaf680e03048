#pragma once
// The standard output of a shell command line that a test runs to look at the system the way a user's tools do.
#include <array>
#include <cstdio>
#include <string>

namespace kw_test_support {

inline std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

}  // namespace kw_test_support
