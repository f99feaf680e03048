/*
 * Runs a backup, a deletion preview and a cleanup step on one harness, then reads the outcome from
 * the target. preview_token gets a token from plan, which a test can hand to clean and so on to
 * apply. removal_manifests parses the manifest files themselves instead of asking the index.
 */
#include "support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

namespace kw_test_cleanup {

namespace sql = kw_base::sqlite;
using kw_backup::Progress;

Cleaned clean(Harness& h, const std::optional<std::string>& token, const kw_backup::ProgressHook& hook) {
  // Starts as a failure because a default Result<void> would read as success; each path below
  // overwrites it.
  Cleaned out{kw_backup::fail(kw_backup::Error::Kind::Invalid), {}, {}};
  out.progress.run_id = 1;
  out.progress.phase = kw_backup::Phase::Finalizing;
  auto db = sql::Connection::open(h.index, sql::Open::ReadWrite);
  if (!db) {
    out.result = kw_backup::fail(db.error());
    return out;
  }
  auto share = h.target.open();
  if (!share) {
    out.result = kw_backup::fail(share.error());
    return out;
  }
  kw_backup::ProgressHook report = [&](const Progress& p) -> kw_backup::Result<void> {
    // Recorded before the hook runs, so a report that the hook answers with a failure is still
    // kept.
    out.reports.push_back(p);
    return hook ? hook(p) : kw_backup::Result<void>{};
  };
  out.result = kw_backup::cleanup::apply(token, *db, h.task, *share, out.progress, report);
  share->close();
  return out;
}

void backup(Harness& h) {
  // A failed ASSERT leaves only this function; the calling test goes on.
  auto r = h.run();
  ASSERT_EQ(r.code(), "ok");
}

std::string preview_token(Harness& h) {
  auto db = sql::Connection::open(h.index, sql::Open::ReadWrite);
  EXPECT_TRUE(db);
  if (!db) return "?";
  auto p = kw_backup::cleanup::plan(*db, h.task, h.task.retention, static_cast<std::int64_t>(::time(nullptr)));
  EXPECT_TRUE(p);
  return p ? p->token : "?";
}

Removed removal_manifests(const Harness& h) {
  Removed out;
  for (const auto& file : h.files_in(h.hidden() / "manifests")) {
    auto v = kw_base::json::parse_strict(kw_test_pipeline::read_file(file));
    if (!v) {
      ADD_FAILURE() << "manifest " << file << " does not parse";
      continue;
    }
    // Manifests without a format, or with another one, are passed over without failing the test.
    if (!v->contains("format") || (*v)["format"] != 2) continue;
    const auto& removals = (*v)["removals"];
    out.batches.push_back(removals.size());
    for (const auto& r : removals)
      out.listed.emplace_back(r["path"].get<std::string>(), r["number"].get<std::uint64_t>());
  }
  // Sorting frees expectations from the listing order: batches of 5 and 2 compare as 2, 5.
  std::ranges::sort(out.batches);
  std::ranges::sort(out.listed);
  return out;
}

void write_files(const Harness& h, const std::string& folder, int count, const std::string& tag) {
  for (int i = 0; i < count; ++i) {
    const std::string path = fmt::format("{}/{:03}", folder, i);
    h.write(path, path + " " + tag);
  }
}

rt::Retention policy(rt::OnDelete d, rt::OnChange c) { return rt::Retention{d, c}; }

}  // namespace kw_test_cleanup
