#include "engine/scan/tests/support.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/encoding.hpp"
#include "base/sqlite.hpp"
#include "tests/support/peer.hpp"

namespace scan_test {

Source make_source(const std::string& tag) {
  Source s;
  s.base = fs::canonical(kw_test_support::scratch(tag));
  s.root = s.base / "src";
  s.data = s.base / "data";
  fs::create_directories(s.root);
  fs::create_directories(s.data);
  s.index = s.data / "task.sqlite";
  return s;
}

void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::string b3sum(const fs::path& p) {
  std::string cmd = "b3sum --no-names '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[128] = {};
  std::string out;
  if (std::fgets(buf, sizeof buf, f)) out = buf;
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

namespace {
kw_base::sqlite::Connection open(const fs::path& index) {
  auto db = kw_base::sqlite::Connection::open(index, kw_base::sqlite::Open::ReadWrite);
  EXPECT_TRUE(db) << index;
  return std::move(*db);
}
}  // namespace

std::map<std::string, Row> entries(const fs::path& index) {
  auto db = open(index);
  std::map<std::string, Row> out;
  auto q = db.prepare("SELECT path, digest, size, seen, mode, dirty FROM entries");
  while (q && q->step().value_or(false)) {
    Row r;
    if (!q->is_null(1)) r.digest = kw_base::encoding::hex(q->blob(1));
    r.size = q->i64(2);
    r.seen = static_cast<int>(q->i64(3));
    r.mode = q->opt_i64(4);
    r.dirty = static_cast<int>(q->i64(5));
    out[q->text(0)] = r;
  }
  return out;
}

namespace {
std::map<std::string, std::string> pairs(const fs::path& index, std::string_view sql) {
  auto db = open(index);
  std::map<std::string, std::string> out;
  auto q = db.prepare(sql);
  while (q && q->step().value_or(false)) out[q->text(0)] = q->text(1);
  return out;
}
}  // namespace

std::map<std::string, std::string> skipped(const fs::path& index) { return pairs(index, "SELECT path, code FROM skipped"); }

std::map<std::string, std::string> mounts(const fs::path& index) {
  return pairs(index, "SELECT path, identity FROM mounts");
}

std::vector<std::pair<std::int64_t, std::int64_t>> journal(const fs::path& index) {
  auto db = open(index);
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  auto q = db.prepare("SELECT checkpoint, full_at FROM journal");
  while (q && q->step().value_or(false)) out.emplace_back(q->i64(0), q->i64(1));
  return out;
}

void sql(const fs::path& index, const std::string& statement) {
  auto db = open(index);
  auto r = db.exec(statement);
  ASSERT_TRUE(r) << statement << ": " << r.error().message;
}

int as_nobody(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  for (int i = 0; i < 600; ++i) {  // at most a minute
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::usleep(100000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

bool private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace scan_test
