#pragma once
// How a run was started, and the callbacks run control takes from the application.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "backup/error.hpp"
#include "backup/records/records.hpp"

namespace kw_backup {

struct Trigger {
  struct Manual {};
  struct Full {};  // the scan walks the whole source
  struct Scheduled {
    std::int64_t due = 0;  // the task's next_at that this run claims
  };
  struct Approved {
    std::string token;  // of the deletion review the user confirmed
  };
  std::variant<Manual, Full, Scheduled, Approved> value = Manual{};
};

// Given the target id: its password or token ("credential" when it cannot be read).
using CredentialLoader = std::function<Result<std::string>(std::string_view target)>;
// Stores the password under the target id ("credential" when the keychain refuses).
using CredentialSaver = std::function<Result<void>(std::string_view target, std::string_view password)>;
// Deletes what a saver stored under the target id, for a registration whose catalog rows were never committed.
using CredentialForgetter = std::function<Result<void>(std::string_view target)>;

// Called with the whole progress record at every report; an error (the user cancelled) ends the run with it.
using ProgressHook = std::function<Result<void>(const Progress&)>;

// What a run's issue list was stored as.
struct IssueReport {
  std::int64_t report = 0;  // the run whose run_issues rows describe this run
  std::uint64_t skipped = 0;
  bool denied = false;
};

// Stores the skipped entries of the scan just made as run `run`'s issue list, unless the newest stored list is
// identical, whose run then serves as this run's report.
Result<IssueReport> save_issues(kw_base::sqlite::Connection& index, std::int64_t run);

}  // namespace kw_backup
