/*
 * Compares a finished backup with its index and collects each disagreement as a line of text.
 * Checker first loads the index into maps, then holds the source, the current copies, the numbered
 * history and the manifests against them. The destination and the history are tested in both
 * directions, so a stray file shows up as well as a missing one. A violation does not stop the
 * check, but an index that cannot be read does, and a folder that cannot be listed ends it with an
 * exception.
 */
#include "check.hpp"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "backup/pipeline/layout.hpp"
#include "base/blake3.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"

namespace kw_crash {

namespace fs = std::filesystem;
namespace blake3 = kw_base::blake3;
namespace sql = kw_base::sqlite;

namespace {

struct Version {
  std::optional<std::string> digest;  // hex; none for a folder
  std::uint64_t size = 0;
  bool archived = false;
  bool removed = false;
  std::string operation;
};

using Key = std::pair<std::string, std::uint64_t>;

// A file that cannot be opened reads as empty text, so its digest is that of no bytes.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hex_of_file(const fs::path& p) { return blake3::to_hex(blake3::hash(slurp(p))); }

// The added slash keeps siblings apart: with "a" in tops, "a/b" is below it and "ab" is not.
bool below(const std::string& path, const std::set<std::string>& tops) {
  for (const auto& t : tops) {
    if (path == t || path.starts_with(t + "/")) return true;
  }
  return false;
}

class Checker {
 public:
  Checker(const kw_backup::Task& task, const fs::path& target) : task_(task), target_(target) {}

  std::vector<std::string> run(sql::Connection& db) {
    if (!load(db)) return problems_;
    source();
    currents();
    destination();
    history();
    manifests();
    if (!fs::is_empty(hidden() / "temporary")) {
      for (auto& e : fs::directory_iterator(hidden() / "temporary"))
        fail("stage left: {}", e.path().filename().string());
    }
    return problems_;
  }

 private:
  template <class... A>
  void fail(fmt::format_string<A...> f, A&&... a) {
    // Past 50 lines the checks still run but add nothing, which bounds the output when a whole
    // tree is wrong.
    if (problems_.size() < 50) problems_.push_back(fmt::format(f, std::forward<A>(a)...));
  }
  fs::path hidden() const { return target_ / ".kelpwick" / task_.id; }
  fs::path current(const std::string& path) const { return target_ / task_.destination / path; }

  bool load(sql::Connection& db) {
    // Both counts must be zero after a completed run. A nonzero count is reported and loading goes
    // on; a query that fails ends the check.
    for (const char* q :
         {"SELECT count(*) FROM pending", "SELECT count(*) FROM entries WHERE seen = 1 AND dirty = 1"}) {
      auto n = db.scalar(q);
      if (!n) return fail("query failed: {}", q), false;
      if (n->value_or(0) != 0) fail("{} gives {}", q, n->value_or(0));
    }
    auto s = db.prepare("SELECT path FROM skipped");
    while (s && s->step().value_or(false)) skipped_.insert(s->text(0));
    auto v = db.prepare("SELECT path, number, digest, size, archived, removed_at IS NOT NULL, operation FROM versions");
    if (!v) return fail("versions unreadable"), false;
    while (v->step().value_or(false)) {
      Version row;
      if (!v->is_null(2)) {
        auto b = v->blob(2);
        // A digest of another length is reported, then cut or zero-padded to 32 bytes, so the copy
        // stays within both buffers and the later comparisons can still run.
        if (b.size() != 32) fail("digest of {} is {} bytes", v->text(0), b.size());
        blake3::Digest d{};
        std::copy_n(b.begin(), std::min<std::size_t>(32, b.size()), d.begin());
        row.digest = blake3::to_hex(d);
      }
      row.size = static_cast<std::uint64_t>(v->i64(3));
      row.archived = v->i64(4) != 0;
      row.removed = v->i64(5) != 0;
      row.operation = v->text(6);
      const Key key{v->text(0), static_cast<std::uint64_t>(v->i64(1))};
      // Current means neither archived nor removed, and a path may have one such row. After a
      // second one is reported, the row read last stands for the path.
      if (!row.archived && !row.removed) {
        if (latest_.count(key.first)) fail("two current versions of {}", key.first);
        latest_[key.first] = key.second;
      }
      // History folders are named by the hash of the path, which cannot be turned back, so
      // history() needs this map to recover the path.
      by_digest_[blake3::to_hex(blake3::hash(key.first))] = key.first;
      versions_[key] = std::move(row);
    }
    return true;
  }

  // Null when the path has no current version. The at() finds its key because load enters each
  // current row in both maps.
  const Version* latest(const std::string& path) const {
    auto it = latest_.find(path);
    return it == latest_.end() ? nullptr : &versions_.at({path, it->second});
  }

  // Every file and folder of the source outside skipped subtrees is current, and so on the target.
  void source() {
    const fs::path root = task_.source;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root).generic_string();
      // Pruning keeps the walk out of a skipped folder; continue still advances the iterator to
      // the next entry.
      if (below(rel, skipped_)) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      const Version* v = latest(rel);
      if (!v) {
        fail("source {} has no current version", rel);
        continue;
      }
      if (it->is_directory()) {
        if (v->digest) fail("source folder {} is a file in the index", rel);
      } else if (!v->digest || *v->digest != hex_of_file(it->path())) {
        fail("source file {} differs from its current version", rel);
      }
    }
  }

  // Starts from the index, where source() starts from the disk, and hashes the target's bytes, so
  // a truncated or stale copy is found even if its name is right.
  void currents() {
    for (const auto& [path, number] : latest_) {
      const Version& v = versions_.at({path, number});
      const fs::path p = current(path);
      if (!v.digest) {
        if (!fs::is_directory(p)) fail("current folder {} missing on the target", path);
      } else if (!fs::is_regular_file(p) || hex_of_file(p) != *v.digest) {
        fail("current copy of {} (v{}) wrong or missing on the target", path, number);
      }
    }
  }

  // Nothing in the destination that the index does not record as current.
  void destination() {
    const fs::path root = target_ / task_.destination;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = fs::relative(e.path(), root).generic_string();
      // Presence and type are enough here, since currents() compares the content. An entry without
      // a digest must be a folder, one with a digest must not.
      const Version* v = latest(rel);
      if (!v)
        fail("target holds {} that is no current version", rel);
      else if (e.is_directory() != !v->digest)
        fail("target's {} has the wrong type", rel);
    }
  }

  // The first pass asks whether each numbered file is recorded, the second whether each archived
  // version that was not removed has its file.
  void history() {
    std::set<Key> seen;
    const fs::path root = hidden() / "versions";
    for (auto& folder : fs::directory_iterator(root)) {
      const auto pd = folder.path().filename().string();
      auto path = by_digest_.find(pd);
      if (path == by_digest_.end()) {
        fail("history folder {} belongs to no recorded path", pd);
        continue;
      }
      for (auto& file : fs::directory_iterator(folder.path())) {
        // The file name is the version number: a file "3" in the folder for a.txt gives the key
        // (a.txt, 3).
        const Key key{path->second, std::stoull(file.path().filename().string())};
        auto v = versions_.find(key);
        if (v == versions_.end() || v->second.removed) {
          fail("numbered version {} v{} on the target is not recorded", key.first, key.second);
        } else if (!v->second.digest || *v->second.digest != hex_of_file(file.path())) {
          fail("numbered version {} v{} holds other content than recorded", key.first, key.second);
        }
        // Entered even after a mismatch, so a file with wrong content is not reported as missing
        // as well.
        seen.insert(key);
      }
    }
    for (const auto& [key, v] : versions_) {
      if (v.archived && !v.removed && !seen.count(key))
        fail("recorded version {} v{} is not on the target", key.first, key.second);
    }
  }

  void manifests() {
    std::set<Key> described;
    std::set<std::string> operations;
    for (auto& file : fs::directory_iterator(hidden() / "manifests")) {
      const std::string text = slurp(file.path());
      const std::string name = file.path().filename().string();
      // The name is the digest of the content, so a half-written or altered manifest no longer
      // matches it. The entries are still compared after a mismatch.
      if (name != blake3::to_hex(blake3::hash(text)) + ".json") fail("manifest {} is not named by its digest", name);
      auto m = kw_base::json::parse_strict(text);
      if (!m || !m->is_object() || m->value("format", 0) != 1 || m->value("binding", "") != task_.id) {
        fail("manifest {} is not an upload manifest of this task", name);
        continue;
      }
      for (const auto& e : (*m)["entries"]) {
        const Key key{e.value("path", ""), e.value("number", std::uint64_t{0})};
        // Collected before the lookup in the index, so an entry that the index lacks still counts
        // as naming its operation.
        operations.insert(e.value("operation", ""));
        described.insert(key);
        auto v = versions_.find(key);
        if (v == versions_.end()) {
          fail("manifest {} names {} v{} that the index does not hold", name, key.first, key.second);
          continue;
        }
        // A JSON null and an absent digest in the index both mean a folder and compare equal.
        const auto digest = e["digest"].is_null() ? std::optional<std::string>() : e["digest"].get<std::string>();
        if (digest != v->second.digest || e.value("size", std::uint64_t{0}) != v->second.size) {
          fail("manifest {} disagrees with the index on {} v{}", name, key.first, key.second);
        }
        if (e.value("current", "") != task_.destination + "/" + key.first)
          fail("manifest {}: current of {}", name, key.first);
        // An entry with a history path replaced the version numbered one lower: for v3 the path
        // must be that of v2, and v2 must be recorded as archived.
        if (!e["history"].is_null()) {
          const Key replaced{key.first, key.second - 1};
          if (e["history"] != kw_backup::pipeline::history_path(task_.id, key.first, replaced.second) ||
              !versions_.count(replaced) || !versions_.at(replaced).archived) {
            fail("manifest {}: history of {} v{} is not the archived version", name, key.first, key.second);
          }
        }
      }
    }
    // Removed versions are included: a manifest must still describe them. The operation may be
    // named by any manifest, not necessarily the one that describes the version.
    for (const auto& [key, v] : versions_) {
      if (!described.count(key)) fail("version {} v{} is in no manifest", key.first, key.second);
      if (!operations.count(v.operation)) fail("operation of {} v{} is in no manifest", key.first, key.second);
    }
  }

  // A reference, so the caller's task must outlive the checker.
  const kw_backup::Task& task_;
  fs::path target_;
  std::vector<std::string> problems_;
  std::set<std::string> skipped_;
  std::map<Key, Version> versions_;
  std::map<std::string, std::uint64_t> latest_;
  std::map<std::string, std::string> by_digest_;  // path digest -> path
};

}  // namespace

// An empty result means that no violation was found. The index is opened read-only, so checking
// leaves its records as the run left them.
std::vector<std::string> check(const kw_backup::Task& task, const fs::path& index, const fs::path& target) {
  auto db = sql::Connection::open(index, sql::Open::ReadOnly);
  if (!db) return {"index cannot be opened"};
  return Checker(task, target).run(*db);
}

}  // namespace kw_crash
