#include "apps/desktop/shell/organizer/scan/scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/sqlite.hpp"
#include "base/utf8.hpp"
#include "engine/scan/bind.hpp"
#include "engine/scan/readers.hpp"
#include "engine/scan/traversal.hpp"
#include "platform/trash/trash.hpp"

namespace organizer::scan {

namespace fs = std::filesystem;
namespace sql = kw_base::sqlite;
using kw_backup::Error;
using kw_backup::fail;
using kw_backup::Result;
using kw_base::blake3::Digest;

namespace {

constexpr std::uint64_t kSampleSide = 4096;
constexpr std::uint64_t kSmall = 2 * kSampleSide;  // a file this small is its own sample

constexpr const char* kTables = R"(PRAGMA journal_mode=OFF;
PRAGMA cache_size=-262144;
CREATE TABLE files(path TEXT PRIMARY KEY, size INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE samples(path TEXT, size INTEGER, sample BLOB);
CREATE TABLE hashes(path TEXT, size INTEGER, digest BLOB);)";

constexpr const char* kRepeatedSizes =
    "SELECT path, size FROM files WHERE size IN (SELECT size FROM files GROUP BY size HAVING count(*) > 1)";
constexpr const char* kSmallSamples =
    "CREATE INDEX by_sample ON samples(size, sample);\n"
    "INSERT INTO hashes SELECT path, size, sample FROM samples WHERE size <= 8192";
constexpr const char* kRepeatedSamples =
    "SELECT s.path, s.size, s.sample FROM samples s JOIN (SELECT size, sample FROM samples GROUP BY size, sample "
    "HAVING count(*) > 1) g ON s.size = g.size AND s.sample = g.sample WHERE s.size > 8192 "
    "ORDER BY s.size DESC, s.sample, s.path";
constexpr const char* kRepeatedDigests =
    "SELECT h.path, h.digest FROM hashes h JOIN (SELECT size, digest FROM hashes GROUP BY size, digest "
    "HAVING count(*) > 1) g ON h.size = g.size AND h.digest = g.digest ORDER BY h.size DESC, h.digest, h.path";

bool is_cancel(const Error& e) { return e.is(Error::Kind::Cancelled); }

// Runs job(0) .. job(n-1) on the reader pool (in place when there is none). A job that meets a cancel sets
// `cancelled`, and the jobs not yet started do nothing.
void parallel(std::size_t n, std::atomic<bool>& cancelled, const std::function<void(std::size_t)>& job) {
  if (n == 0) return;
  const std::function<void(std::size_t)> unless_cancelled = [&](std::size_t i) {
    if (!cancelled.load(std::memory_order_relaxed)) job(i);
  };
  kw_engine::scan::Readers* pool = kw_engine::scan::Readers::get();
  if (!pool || n == 1) {
    for (std::size_t i = 0; i < n; ++i) unless_cancelled(i);
    return;
  }
  pool->run(n, unless_cancelled);
}

// The control word asks to cancel: sets `cancelled` for the jobs still to come.
bool cancel_asked(Context& context, std::atomic<bool>& cancelled) {
  if (context.check()) return false;
  cancelled = true;
  return true;
}

struct Row {
  std::string path;
  std::uint64_t size = 0;
};

Result<std::vector<Row>> rows(sql::Connection& db, const char* query) {
  auto q = db.prepare(query);
  if (!q) return fail(q.error());
  auto out = sql::collect(*q, [](const sql::Stmt& row) {
    return Row{row.text(0), static_cast<std::uint64_t>(row.i64(1))};
  });
  if (!out) return fail(out.error());
  return std::move(*out);
}

// One fingerprint per row, several at once; rows that fail are counted as skipped. "cancelled" ends it.
// `counted` rows add to `checked` whether they succeed or not.
Result<std::vector<std::optional<Digest>>> fingerprints(const std::vector<Row>& rows, bool sample, bool counted,
                                                         Context& context) {
  std::vector<std::optional<Digest>> out(rows.size());
  std::atomic<bool> cancelled{false};
  parallel(rows.size(), cancelled, [&](std::size_t i) {
    if (cancel_asked(context, cancelled)) return;
    auto d = fingerprint(rows[i].path, rows[i].size, sample, context);
    if (d) {
      out[i] = *d;
    } else if (is_cancel(d.error())) {
      cancelled = true;
      return;
    } else {
      context.skipped.fetch_add(1);
    }
    if (counted) context.checked.fetch_add(1);
  });
  if (cancelled) return fail(Error::Kind::Cancelled);
  return out;
}

Result<void> insert(sql::Connection& db, const char* statement, const std::vector<Row>& rows,
                    const std::vector<std::optional<Digest>>& digests) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!digests[i]) continue;
    auto q = db.prepare(statement);
    if (!q) return fail(q.error());
    q->bind(1, rows[i].path).bind(2, static_cast<std::int64_t>(rows[i].size)).bind_blob(3, *digests[i]);
    if (auto r = q->run(); !r) return fail(r.error());
  }
  return {};
}

bool trash_like(std::string_view c) {
  if (c == ".kelpwick" || c == ".Trashes" || c == ".Trash" || c.starts_with(".Trash-")) return true;
  static constexpr std::string_view kRecycle = "$recycle.bin";
  if (c.size() != kRecycle.size()) return false;
  for (std::size_t i = 0; i < c.size(); ++i) {
    char ch = c[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != kRecycle[i]) return false;
  }
  return true;
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// The walk of one root into `files`.
Result<void> walk(const fs::path& root, bool recursive, Category category, std::uint64_t minimum,
                  const Exclusions& exclusions, sql::Connection& db, Context& context) {
  kw_engine::scan::Traversal traversal(root, true);
  while (auto item = traversal.next()) {
    if (auto r = context.check(); !r) return r;
    if (std::holds_alternative<kw_engine::scan::TraversalError>(*item)) {
      context.skipped.fetch_add(1);
      continue;
    }
    const auto& entry = std::get<kw_engine::scan::TraversalEntry>(*item);
    const bool dir_entry = entry.type == kw_engine::scan::EntryType::Dir;
    auto md = kw_engine::scan::metadata(entry.path, false);
    if (!md) {
      context.skipped.fetch_add(1);
      if (dir_entry) traversal.skip_descend();
      continue;
    }
    if (md->is_symlink()) {
      context.skipped.fetch_add(1);
      continue;
    }
    if (excluded(entry.path, exclusions)) {
      context.skipped.fetch_add(1);
      if (dir_entry || md->is_dir()) traversal.skip_descend();
      continue;
    }
    if (!md->is_regular()) {
      if (!recursive && entry.depth >= 1) traversal.skip_descend();
      continue;
    }
    if (md->size < minimum) continue;
    if (category != Category::All && scan::category(entry.path) != category) continue;
    if (md->nlink > 1 || !kw_base::utf8::valid(entry.path)) {
      context.skipped.fetch_add(1);
      continue;
    }
    auto q = db.prepare("INSERT OR IGNORE INTO files VALUES (?1, ?2)");
    if (!q) return fail(q.error());
    q->bind(1, entry.path).bind(2, static_cast<std::int64_t>(md->size));
    if (auto r = q->run(); !r) return fail(r.error());
    context.count.fetch_add(static_cast<std::uint64_t>(db.changes()));
  }
  return {};
}

struct Listed {
  std::uint64_t id = 0;
  std::string path;
  Digest digest{};
};

// What grouping learned of one listed row: its copy when it could be recorded, whether it leads its group (the
// first copy recorded), and whether it proved byte for byte equal to the leader.
struct Proof {
  std::optional<CopyInfo> copy;
  bool leads = false;
  bool equal = false;
};

// Records every row and compares each with the first recorded copy of its run. `rows` holds whole runs of equal
// digest, paths ascending inside a run. The copies are handled several at once; the outcome is what one copy
// after another gives.
Result<std::vector<Proof>> prove(const std::vector<Listed>& rows, Context& context) {
  std::atomic<bool> cancelled{false};
  std::vector<Proof> proofs(rows.size());
  parallel(rows.size(), cancelled, [&](std::size_t i) {
    if (cancel_asked(context, cancelled)) return;
    auto c = CopyInfo::make(rows[i].path, rows[i].id, rows[i].digest);
    if (c) proofs[i].copy = std::move(*c);
    else context.skipped.fetch_add(1);
  });
  if (cancelled) return fail(Error::Kind::Cancelled);

  std::vector<std::pair<std::size_t, std::size_t>> compared;  // (leader, row)
  for (std::size_t i = 0, lead = 0; i < rows.size(); ++i) {
    if (i == 0 || rows[i].digest != rows[i - 1].digest) lead = rows.size();  // no first copy yet
    if (!proofs[i].copy) continue;
    if (lead == rows.size()) {
      lead = i;
      proofs[i].leads = true;
    } else {
      compared.emplace_back(lead, i);
    }
  }
  parallel(compared.size(), cancelled, [&](std::size_t k) {
    const auto [lead, i] = compared[k];
    auto r = compare(*proofs[lead].copy, *proofs[i].copy, &context);
    if (r) proofs[i].equal = true;
    else if (is_cancel(r.error())) cancelled = true;
    else context.skipped.fetch_add(1);
  });
  if (cancelled) return fail(Error::Kind::Cancelled);
  return proofs;
}

// The groups of the report from the rows in report order and their proofs: a leader and the copies equal to it,
// kept when they are at least two.
std::vector<std::vector<CopyInfo>> assemble(const std::vector<Listed>& listed, std::vector<Proof>& proofs) {
  std::vector<std::vector<CopyInfo>> groups;
  std::vector<CopyInfo> building;
  auto close = [&] {
    if (building.size() >= 2) groups.push_back(std::move(building));
    building.clear();
  };
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!building.empty() && building.front().digest != listed[i].digest) close();
    if (!proofs[i].copy) continue;
    if (proofs[i].leads) {
      close();
      building.push_back(std::move(*proofs[i].copy));
    } else if (proofs[i].equal) {
      building.push_back(std::move(*proofs[i].copy));
    }
  }
  close();
  return groups;
}

// How many bytes of large candidates are digested before their groups are compared: the comparison then reads
// files the digest has just brought into the page cache instead of reading them from the disk a second time.
std::uint64_t batch_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t quarter = pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * size / 4 : 0;
  return std::clamp<std::uint64_t>(quarter, 256ull << 20, 4ull << 30);
}

struct Sampled {
  Row row;
  std::vector<std::uint8_t> sample;
};

// Stage 2 for the files above the sample size whose size and sample repeat, in sets of equal (size, sample):
// the full digests of a batch of sets go into `hashes`, and the runs of equal digest among them are proved at
// once while their pages are fresh. `proven` receives the proof of every such row by path.
Result<void> digest_large(sql::Connection& db, Context& context, std::map<std::string, Proof>& proven) {
  std::vector<Sampled> rows;
  {
    auto q = db.prepare(kRepeatedSamples);
    if (!q) return fail(q.error());
    auto read = sql::collect(*q, [](const sql::Stmt& row) {
      return Sampled{Row{row.text(0), static_cast<std::uint64_t>(row.i64(1))}, row.blob(2)};
    });
    if (!read) return fail(read.error());
    rows = std::move(*read);
  }
  const std::uint64_t budget = batch_budget();
  for (std::size_t begin = 0; begin < rows.size();) {
    std::size_t end = begin;
    std::uint64_t bytes = 0;
    auto same_set = [&](std::size_t i) {
      return rows[i].row.size == rows[i - 1].row.size && rows[i].sample == rows[i - 1].sample;
    };
    // A batch ends only between two sets, once it holds its budget.
    while (end < rows.size() && (end == begin || bytes < budget || same_set(end))) {
      bytes += rows[end].row.size;
      ++end;
    }
    std::vector<Row> batch;
    for (std::size_t i = begin; i < end; ++i) batch.push_back(rows[i].row);
    auto digests = fingerprints(batch, false, false, context);
    if (!digests) return fail(digests.error());
    if (auto r = insert(db, "INSERT INTO hashes VALUES (?1, ?2, ?3)", batch, *digests); !r) return r;

    std::vector<Listed> runs;
    for (std::size_t i = 0; i < batch.size(); ++i)
      if ((*digests)[i]) runs.push_back(Listed{0, batch[i].path, *(*digests)[i]});
    std::sort(runs.begin(), runs.end(), [](const Listed& a, const Listed& b) {
      return a.digest != b.digest ? a.digest < b.digest : a.path < b.path;
    });
    std::vector<Listed> repeated;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const bool before = i > 0 && runs[i - 1].digest == runs[i].digest;
      const bool after = i + 1 < runs.size() && runs[i + 1].digest == runs[i].digest;
      if (before || after) repeated.push_back(std::move(runs[i]));
    }
    auto proofs = prove(repeated, context);
    if (!proofs) return fail(proofs.error());
    for (std::size_t i = 0; i < repeated.size(); ++i) proven.emplace(repeated[i].path, std::move((*proofs)[i]));
    begin = end;
  }
  return {};
}

}  // namespace

bool excluded(const fs::path& path, const Exclusions& exclusions) {
  if (!exclusions.data.empty() && kw_engine::scan::within(path, exclusions.data)) return true;
  if (!exclusions.home_trash.empty() && kw_engine::scan::within(path, exclusions.home_trash)) return true;
  for (const fs::path& component : path) {
    const std::string& c = component.native();
    if (kw_base::utf8::valid(c) && trash_like(c)) return true;
  }
  return false;
}

Result<Digest> fingerprint(const fs::path& path, std::uint64_t size, bool sample, Context& context) {
  auto opened = open(path);
  if (!opened) return fail(opened.error());
  if (opened->size != size) return fail(Error::Kind::Changed);
  const int fd = opened->file.get();
  kw_base::blake3::Hasher hasher;
  if (sample && size > kSmall) {
    std::uint8_t buffer[kSmall];
    if (auto r = read_exact(fd, buffer, kSampleSide); !r) return fail(r.error());
    if (::lseek(fd, static_cast<off_t>(size - kSampleSide), SEEK_SET) < 0)
      return fail(std::error_code(errno, std::generic_category()));
    if (auto r = read_exact(fd, buffer + kSampleSide, kSampleSide); !r) return fail(r.error());
    hasher.update(std::span<const std::uint8_t>(buffer, kSmall));
  } else {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunk));
    std::vector<std::uint8_t> buffer(chunk);
    for (std::uint64_t left = size; left > 0;) {
      if (auto r = context.check(); !r) return fail(r.error());
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk));
      if (auto r = read_exact(fd, buffer.data(), n); !r) return fail(r.error());
      hasher.update(std::span<const std::uint8_t>(buffer.data(), n));
      left -= n;
    }
  }
  auto again = open(path);
  if (!again) return fail(again.error());
  if (again->size != opened->size || again->dev != opened->dev || again->ino != opened->ino ||
      !(again->modified == opened->modified) || again->created != opened->created)
    return fail(Error::Kind::Changed);
  return hasher.finalize();
}

Result<Report> scan(const std::vector<fs::path>& folders, bool recursive, Category category, std::uint64_t minimum,
                    const fs::path& data_folder, Context& context) {
  if (folders.empty()) return fail(Error::Kind::Invalid);
  std::error_code ec;
  Exclusions exclusions;
  exclusions.data = fs::canonical(data_folder, ec);
  if (ec) return fail(ec);
  exclusions.home_trash = resolved(kw_platform::trash::home());

  std::vector<fs::path> roots;
  for (const fs::path& folder : folders) {
    auto md = kw_engine::scan::metadata(folder, false);
    if (!md) return fail(md.error());
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) return fail(ec);
    if (!md->is_dir() || excluded(canonical, exclusions)) return fail(Error::Kind::Access);
    if (std::find(roots.begin(), roots.end(), canonical) == roots.end()) roots.push_back(std::move(canonical));
  }
  std::sort(roots.begin(), roots.end());

  auto db = sql::Connection::open("", sql::Open::ReadWriteCreate);
  if (!db) return fail(db.error());
  if (auto r = db->exec(kTables); !r) return fail(r.error());
  // Everything happens inside one transaction that is never committed: the tables die with the connection.
  auto tx = sql::Transaction::begin(*db, sql::Begin::Deferred);
  if (!tx) return fail(tx.error());
  context.count = 0;
  context.skipped = 0;
  context.checked = 0;
  context.verifying = false;
  const std::uint64_t effective = std::max<std::uint64_t>(minimum, 1);  // empty files are never duplicates

  for (std::size_t i = 0; i < roots.size(); ++i) {
    auto inside = [&](const fs::path& earlier) { return kw_engine::scan::within(roots[i], earlier); };
    const bool nested =
        recursive && std::any_of(roots.begin(), roots.begin() + static_cast<std::ptrdiff_t>(i), inside);
    if (nested) continue;
    if (auto r = walk(roots[i], recursive, category, effective, exclusions, *db, context); !r) return fail(r.error());
  }
  context.verifying = true;
  if (auto r = context.check(); !r) return fail(r.error());

  // Stage 1: samples of files whose size repeats.
  if (auto r = db->exec("CREATE INDEX by_size ON files(size)"); !r) return fail(r.error());
  auto candidates = rows(*db, kRepeatedSizes);
  if (!candidates) return fail(candidates.error());
  auto samples = fingerprints(*candidates, true, true, context);
  if (!samples) return fail(samples.error());
  if (auto r = insert(*db, "INSERT INTO samples VALUES (?1, ?2, ?3)", *candidates, *samples); !r)
    return fail(r.error());

  // Stage 2: full digests where size and sample repeat; a small file's sample already is its digest.
  if (auto r = db->exec(kSmallSamples); !r) return fail(r.error());
  std::map<std::string, Proof> proven;
  if (auto r = digest_large(*db, context, proven); !r) return fail(r.error());

  // Grouping: rows numbered in report order, every copy compared with its group's first copy.
  if (auto r = db->exec("CREATE INDEX by_hash ON hashes(size DESC, digest, path)"); !r) return fail(r.error());
  std::vector<Listed> listed;
  {
    auto q = db->prepare(kRepeatedDigests);
    if (!q) return fail(q.error());
    for (std::uint64_t number = 1;; ++number) {
      auto more = q->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      Listed l{number, q->text(0), {}};
      auto blob = q->blob(1);
      if (blob.size() != l.digest.size()) return fail(Error::Kind::Database);
      std::copy(blob.begin(), blob.end(), l.digest.begin());
      listed.push_back(std::move(l));
    }
  }
  // Large copies were proved with their digests; the small ones (their sample is their digest) are proved now.
  std::vector<Proof> proofs(listed.size());
  std::vector<Listed> small;
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    auto it = proven.find(listed[i].path);
    if (it == proven.end()) {
      small.push_back(listed[i]);
      where.push_back(i);
      continue;
    }
    proofs[i] = std::move(it->second);
    if (proofs[i].copy) proofs[i].copy->id = listed[i].id;
  }
  auto small_proofs = prove(small, context);
  if (!small_proofs) return fail(small_proofs.error());
  for (std::size_t k = 0; k < where.size(); ++k) proofs[where[k]] = std::move((*small_proofs)[k]);
  auto groups = assemble(listed, proofs);
  if (auto r = tx->rollback(); !r) return fail(r.error());
  return Report{context.count.load(), context.skipped.load(), std::move(groups)};
}

kw_base::json::Value Report::json() const {
  kw_base::json::Value v = kw_base::json::Value::object();
  v["count"] = count;
  v["skipped"] = skipped;
  kw_base::json::Value list = kw_base::json::Value::array();
  for (const auto& g : groups) {
    kw_base::json::Value copies = kw_base::json::Value::array();
    for (const CopyInfo& c : g) copies.push_back(c.json());
    list.push_back(std::move(copies));
  }
  v["groups"] = std::move(list);
  return v;
}

Result<std::vector<std::uint64_t>> Report::validate(const std::vector<std::uint64_t>& ids) const {
  if (ids.empty()) return fail(Error::Kind::Invalid);
  std::set<std::uint64_t> set(ids.begin(), ids.end());
  if (set.size() != ids.size()) return fail(Error::Kind::Invalid);
  std::size_t known = 0;
  for (const auto& g : groups) {
    std::size_t selected = 0;
    for (const CopyInfo& c : g) selected += set.count(c.id);
    if (g.empty() || selected == g.size()) return fail(Error::Kind::Invalid);
    known += selected;
  }
  if (known != set.size()) return fail(Error::Kind::Invalid);
  return std::vector<std::uint64_t>(set.begin(), set.end());
}

}  // namespace organizer::scan
