/*
 * Connects tests to running peers through their env files and gives tests folders of their own.
 * Both roots come from environment variables, though scratch() can fall back to the system's
 * temporary folder. A private home is a scratch folder put into the process's environment, and the
 * program-wide one is made by a googletest environment before the first test.
 */
#include "tests/support/peer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kw_test_support {

std::map<std::string, std::string> peer(const std::string& name) {
  std::map<std::string, std::string> values;
  const char* dir = std::getenv("KW_PEER_DIR");
  if (dir == nullptr) {
    ADD_FAILURE() << "KW_PEER_DIR is not set: run this test through ctest";
    return values;
  }
  std::ifstream in(std::filesystem::path(dir) / name / "env");
  if (!in) {
    ADD_FAILURE() << "peer " << name << " is not running (no env file)";
    return values;
  }
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Splits at the first '=', so "A=b=c" gives key "A" and value "b=c". Lines without one are
    // skipped, and a repeated key keeps its last value.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string peer_value(const std::string& name, const std::string& key) {
  auto values = peer(name);
  auto it = values.find(key);
  if (it == values.end()) {
    ADD_FAILURE() << "peer " << name << " has no value " << key;
    return {};
  }
  return it->second;
}

namespace {

// `dir` made (0711) or found as our own folder, not a link: a test root that someone else could have laid down
// in /tmp is refused.
bool open_level(const std::filesystem::path& dir) {
  ::mkdir(dir.c_str(), 0711);
  struct stat st{};
  // lstat does not follow a link, so a link fails the folder check. This check also covers a
  // failed mkdir, whose result is ignored.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // The umask may have narrowed mkdir's mode: 077 would leave 0700.
  return ::chmod(dir.c_str(), 0711) == 0;
}

}  // namespace

std::filesystem::path scratch(const std::string& tag) {
  const char* root = std::getenv("KW_SCRATCH_DIR");
  const std::filesystem::path base = root ? std::filesystem::path(root)
                                          : std::filesystem::temp_directory_path() /
                                                ("kw-scratch-" + std::to_string(::geteuid()));
  // mkdir makes one level at a time, so a configured root needs its parent first. The fallback's
  // parent is the shared temporary folder, which need not be ours.
  if ((root && !open_level(base.parent_path())) || !open_level(base)) {
    ADD_FAILURE() << "test folder " << base << " is not ours";
    // A recorded failure alone would let the code run on to remove_all below.
    std::abort();
  }
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = tag;
  // No test is current while a global environment sets up, so the tag then stands alone.
  if (info != nullptr) name += std::string("-") + info->test_suite_name() + "-" + info->name();
  for (auto& c : name) {
    // Parameterized tests have '/' in their names, which would otherwise add folder levels.
    if (c == '/' || c == ' ') c = '_';
  }
  // The process id keeps parallel test processes apart; the same tag asked for twice within one
  // test empties the folder again.
  auto dir = base / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path private_home(const std::string& tag) {
  auto home = std::filesystem::canonical(scratch(tag));
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
  std::filesystem::create_directories(home / "share");
  return home;
}

namespace {

struct Home : ::testing::Environment {
  Home(std::string tag, std::function<void(const std::filesystem::path&)> then, std::filesystem::path* root)
      : tag_(std::move(tag)), then_(std::move(then)), root_(root) {}
  void SetUp() override {
    *root_ = private_home(tag_);
    if (then_) then_(*root_);
  }
  std::string tag_;
  std::function<void(const std::filesystem::path&)> then_;
  std::filesystem::path* root_;
};

}  // namespace

const std::filesystem::path& home_for_all_tests(const std::string& tag,
                                                std::function<void(const std::filesystem::path&)> then) {
  auto* root = new std::filesystem::path;  // read by tests until the program ends
  ::testing::AddGlobalTestEnvironment(new Home(tag, std::move(then), root));
  // Still an empty path here; googletest owns the Home object and fills the path through the
  // pointer in SetUp.
  return *root;
}

}  // namespace kw_test_support
