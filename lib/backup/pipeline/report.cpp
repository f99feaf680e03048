/*
 * Updates the shared progress record and hands it to the run's hook; when the hook refuses during
 * a transfer, its error is kept and the transfer is told to stop.
 */
#include "backup/pipeline/report.hpp"

namespace kw_backup::pipeline {

Result<void> Reporter::report(Phase phase, std::uint64_t file_bytes, std::uint64_t file_size) {
  progress_.phase = phase;
  progress_.file_bytes = file_bytes;
  progress_.file_size = file_size;
  return report();
}

kw_storage::Progress Reporter::transfer(bool keep_phase) {
  // Without this, failure() could answer a later transfer's cancellation with an old hook error.
  refusal_.reset();
  return [this, keep_phase](std::string_view phase, std::uint64_t done, std::uint64_t total) {
    if (!keep_phase) {
      if (phase == "upload") progress_.phase = Phase::Upload;
      if (phase == "verify") progress_.phase = Phase::Verify;
    }
    progress_.file_bytes = done;
    progress_.file_size = total;
    auto r = report();
    if (!r) refusal_ = r.error();
    return r.has_value();
  };
}

}  // namespace kw_backup::pipeline
