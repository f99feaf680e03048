// The layers of the tree look only down: every #include in lib/, platform/ and apps/ goes to a file of its own
// library or of one that library may use. The graph below is the declared order; it has no cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Unit {
  std::string name;
  std::vector<std::string> paths;  // folders ending in "/", or single files
  std::vector<std::string> uses;   // the units this one may include directly
};

// Bottom to top. A unit may include its own files and those of every unit it reaches through `uses`.
const std::vector<Unit>& units() {
  static const std::vector<Unit> all = [] {
    std::vector<Unit> u = {
        {"base", {"lib/base/"}, {}},
        {"protocol", {"lib/protocol/"}, {"base"}},
        {"storage", {"lib/storage/error.", "lib/storage/local_file.", "lib/storage/tests/"}, {"base"}},
        {"storage/backend", {"lib/storage/backend/"}, {"storage"}},
        {"storage/https", {"lib/storage/https/"}, {"storage"}},
        {"storage/smb", {"lib/storage/smb/"}, {"storage/backend", "protocol", "platform/smb2"}},
        {"storage/server", {"lib/storage/server/"}, {"storage/backend", "storage/https", "protocol"}},
        {"storage/direct", {"lib/storage/direct/"}, {"storage/backend", "storage/https"}},
        {"storage/share", {"lib/storage/share/"}, {"storage/smb", "storage/server", "storage/direct"}},
        {"engine", {"lib/engine/error."}, {"base"}},
        {"engine/events", {"lib/engine/events/"}, {"base", "platform/journal"}},
        {"engine/retention", {"lib/engine/retention/"}, {"base"}},
        {"engine/scan", {"lib/engine/scan/"}, {"engine", "engine/events", "protocol"}},
        {"backup/error", {"lib/backup/error.", "lib/backup/tests/error_test.cpp"},
         {"engine", "storage", "platform/secrets"}},
        {"backup/schedule", {"lib/backup/schedule/"}, {"backup/error"}},
        {"backup/records", {"lib/backup/records/"}, {"backup/schedule", "engine/retention"}},
        {"backup/run", {"lib/backup/run.hpp"}, {"backup/records"}},
        {"backup/pipeline", {"lib/backup/pipeline/"}, {"backup/run", "engine/scan", "storage/share"}},
        {"backup/cleanup", {"lib/backup/cleanup/"}, {"backup/pipeline", "engine/retention"}},
        // The workspace with the catalog side of smart folders and the organizer: one library.
        {"backup",
         {"lib/backup/workspace.hpp", "lib/backup/workspace/", "lib/backup/smart/", "lib/backup/organizer/",
          "lib/backup/tests/"},
         {"backup/cleanup", "platform/smb2"}},
        {"apps", {"apps/"}, {"backup"}},
    };
    // Every platform layer stands on the base alone, and the application may use each.
    for (const char* p : {"autostart", "awake", "journal", "notify", "power", "provider", "reveal", "secrets",
                          "session", "smb2", "trash", "tray"}) {
      u.insert(u.begin() + 1, Unit{std::string("platform/") + p, {std::string("platform/") + p + "/"}, {"base"}});
      u.back().uses.push_back(std::string("platform/") + p);
    }
    return u;
  }();
  return all;
}

const Unit* unit_of(const std::string& path) {
  const Unit* best = nullptr;
  std::size_t longest = 0;
  for (const Unit& u : units())
    for (const std::string& p : u.paths)
      if (path.starts_with(p) && p.size() > longest) {
        best = &u;
        longest = p.size();
      }
  return best;
}

const Unit* named(const std::string& name) {
  for (const Unit& u : units())
    if (u.name == name) return &u;
  return nullptr;
}

// The units `u` reaches through its uses, itself included.
std::set<std::string> reach(const Unit& u) {
  std::set<std::string> seen;
  std::vector<std::string> todo{u.name};
  while (!todo.empty()) {
    std::string n = todo.back();
    todo.pop_back();
    if (!seen.insert(n).second) continue;
    if (const Unit* v = named(n)) todo.insert(todo.end(), v->uses.begin(), v->uses.end());
  }
  return seen;
}

// Test code may also use the test helpers and whatever the top library of its own part of the tree reaches (a
// cleanup test runs backups through the pipeline's harness; the harness runs the cleanup's reconciliation).
std::string top_of(const Unit& u) {
  if (u.name.starts_with("backup")) return "backup";
  if (u.name.starts_with("storage")) return "storage/share";
  if (u.name.starts_with("engine")) return "engine/scan";
  return u.name;
}

bool is_test(const std::string& path) { return path.find("/tests/") != std::string::npos; }

fs::path source_dir() {
  const char* dir = std::getenv("KW_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::current_path();
}

std::vector<std::string> sources(const fs::path& root) {
  std::vector<std::string> out;
  for (const char* top : {"lib", "platform", "apps"}) {
    if (!fs::exists(root / top)) continue;
    for (auto it = fs::recursive_directory_iterator(root / top); it != fs::recursive_directory_iterator(); ++it) {
      const auto name = it->path().filename().string();
      if (it->is_directory() && (name == "node_modules" || name == "dist")) {
        it.disable_recursion_pending();
        continue;
      }
      const auto ext = it->path().extension().string();
      if (it->is_regular_file() && (ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".cc"))
        out.push_back(fs::relative(it->path(), root).generic_string());
    }
  }
  std::ranges::sort(out);
  return out;
}

// The file an include names, relative to the source root: the include roots are lib/ and the root itself, and
// a name without a folder may lie beside the including file.
std::string resolve(const fs::path& root, const std::string& file, const std::string& inc) {
  if (fs::exists(root / "lib" / inc)) return "lib/" + inc;
  if (fs::exists(root / inc)) return inc;
  const fs::path beside = fs::path(file).parent_path() / inc;
  if (fs::exists(root / beside)) return beside.lexically_normal().generic_string();
  return {};
}

TEST(Layers, TheDeclaredGraphHasNoCycle) {
  // Depth-first search over `uses`; a unit met again while it is still open closes a cycle.
  std::map<std::string, int> state;  // 1 open, 2 done
  std::function<bool(const std::string&)> acyclic = [&](const std::string& n) {
    if (state[n] == 1) return false;
    if (state[n] == 2) return true;
    state[n] = 1;
    const Unit* u = named(n);
    if (!u) {
      ADD_FAILURE() << "no unit named " << n;
      return true;
    }
    for (const auto& d : u->uses)
      if (!acyclic(d)) {
        ADD_FAILURE() << "cycle through " << n << " -> " << d;
        return false;
      }
    state[n] = 2;
    return true;
  };
  for (const Unit& u : units()) EXPECT_TRUE(acyclic(u.name));
}

TEST(Layers, NoIncludeRunsUpward) {
  const fs::path root = source_dir();
  ASSERT_TRUE(fs::exists(root / "lib" / "base")) << root;
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::size_t checked = 0;
  for (const std::string& file : sources(root)) {
    const Unit* from = unit_of(file);
    if (!from) {
      ADD_FAILURE() << file << " belongs to no declared unit";
      continue;
    }
    const bool test = is_test(file);
    auto allowed = reach(*from);
    if (test) allowed.merge(reach(*named(top_of(*from))));
    std::ifstream in(root / file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (line.find("include") == std::string::npos) continue;
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string target = resolve(root, file, m[1]);
      if (target.empty()) continue;  // a generated header or one of a third party
      ++checked;
      if (target.starts_with("tests/") || is_test(target)) {
        EXPECT_TRUE(test) << file << ":" << number << " includes the test code " << target;
        continue;
      }
      const Unit* to = unit_of(target);
      if (!to) {
        ADD_FAILURE() << file << ":" << number << " includes " << target << ", which belongs to no declared unit";
        continue;
      }
      if (allowed.contains(to->name)) continue;
      ADD_FAILURE() << file << ":" << number << " includes " << target << ": " << from->name << " may not use "
                    << to->name;
    }
  }
  EXPECT_GT(checked, 1000u) << "the includes were not found";
}

}  // namespace
