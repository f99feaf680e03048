// One backup run of a task in a process of its own, as the application's first run after it starts:
//   kw_run_once <data folder> <task id>     (the target's password in KW_TARGET_PASSWORD)
// Prints "checked=<copies verified on the target> files=<files uploaded>"; exits 1 with the error code on failure.
#include <cstdlib>
#include <iostream>

#include "backup/workspace.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kw_run_once DATA TASK\n";
    return 2;
  }
  auto ws = kw_backup::Workspace::open(argv[1]);
  if (!ws) {
    std::cerr << ws.error().code() << "\n";
    return 1;
  }
  const char* password = std::getenv("KW_TARGET_PASSWORD");
  auto r = ws->run_controlled(
      argv[2], {}, [&](std::string_view) -> kw_backup::Result<std::string> { return password ? password : ""; }, {});
  if (!r) {
    std::cerr << r.error().code() << "\n";
    return 1;
  }
  std::cout << "checked=" << r->checked_files << " files=" << r->files << "\n";
  return 0;
}
