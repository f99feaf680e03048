#pragma once
// Cleanup runs against the real peers, on top of the pipeline's harness: back a source up, change it, scan it
// again, then run the cleanup step as run control runs it after "finalizing".
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backup/cleanup/cleanup.hpp"
#include "backup/pipeline/tests/harness.hpp"

namespace kw_test_cleanup {

using kw_test_pipeline::Harness;
using kw_test_pipeline::Peer;
namespace rt = kw_engine::retention;

struct Cleaned {
  kw_backup::Result<void> result;
  kw_backup::Progress progress;
  std::vector<kw_backup::Progress> reports;
  std::string code() const { return result ? std::string("ok") : std::string(result.error().code()); }
};

// One cleanup step on a fresh index connection and a fresh connection to the target; `hook` sees every report.
Cleaned clean(Harness& h, const std::optional<std::string>& token = {}, const kw_backup::ProgressHook& hook = {});

// A backup run (scan, preflight, pipeline) that must succeed.
void backup(Harness& h);

// The token of the deletion preview of the task's retention, as the interface would get it now.
std::string preview_token(Harness& h);

// Every (path, number) that the removal manifests on the target list, once per listing, and how many
// manifests of that format there are.
struct Removed {
  std::vector<std::pair<std::string, std::uint64_t>> listed;
  std::vector<std::size_t> batches;  // removals per manifest, sorted
};
Removed removal_manifests(const Harness& h);

// Writes `count` files "<folder>/NNN" (three digits) with the content "<folder>/NNN <tag>".
void write_files(const Harness& h, const std::string& folder, int count, const std::string& tag = "v1");

rt::Retention policy(rt::OnDelete d, rt::OnChange c);
inline const std::string kWrongToken(64, '0');

}  // namespace kw_test_cleanup
