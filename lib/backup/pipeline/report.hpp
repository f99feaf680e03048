#pragma once
// The run's progress as the upload steps see it: the record they update in place and the callback that reports
// it. The callback is where a cancellation takes effect, so it is called only between network operations and
// never while a write transaction on the task index is open.
#include <functional>
#include <optional>

#include "backup/error.hpp"
#include "backup/records/records.hpp"
#include "backup/run.hpp"
#include "storage/share/share.hpp"

namespace kw_backup::pipeline {

// Run control's progress callback: given the whole record; an error (the run was cancelled) ends the run.
using Hook = ProgressHook;

class Reporter {
 public:
  Reporter(Progress& progress, const Hook& hook) : progress_(progress), hook_(hook) {}

  Progress& progress() { return progress_; }
  Result<void> report() const { return hook_ ? hook_(progress_) : Result<void>{}; }
  // Sets the phase (and the per-file counters) and reports.
  Result<void> report(Phase phase, std::uint64_t file_bytes = 0, std::uint64_t file_size = 0);

  // A share's transfer progress fed into the record: `file_bytes` and `file_size`, and the transfer's own phase
  // ("upload", "verify") unless `keep_phase`. A refusal stops the transfer; its error is kept for refusal().
  kw_storage::Progress transfer(bool keep_phase = false);
  // The hook's error that stopped the last transfer, if one did.
  const std::optional<Error>& refusal() const { return refusal_; }
  // A share operation's failure as the run sees it: the hook's own error when the hook stopped it.
  Error failure(const kw_storage::TransferError& e) const {
    return refusal_ && e.is(kw_storage::TransferError::Kind::Cancelled) ? *refusal_ : Error(e);
  }

 private:
  Progress& progress_;
  const Hook& hook_;
  std::optional<Error> refusal_;
};

}  // namespace kw_backup::pipeline
