#pragma once
// The error of every workspace, pipeline and cleanup operation. Its code is what the interface receives, what
// the catalog stores in its `error` columns, and the key of the text the interface shows.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "engine/error.hpp"
#include "platform/secrets/error.hpp"
#include "storage/error.hpp"

namespace kw_backup {

struct JsonError {
  std::string message;
};

class Error {
 public:
  // Declaration order is part of the format: the wrapping variants follow storageMirrorFailed.
  enum class Kind {
    Busy, Invalid, BrowseFailed, CreateFailed, Database, Credential, Path, Changed, WrongFolder, Access,
    SourceDenied, Cancelled, Review, PreviewChanged, ManagedFiles, ProviderUnavailable, ProviderDisabled,
    StorageOverlap, StorageMirrorFailed, Scan, Probe, Transfer, Sqlite, Io, Json
  };

  using Detail = std::variant<std::monostate, std::string, kw_engine::ScanError, kw_storage::ProbeError,
                              kw_storage::TransferError, kw_base::sqlite::Error, std::error_code, JsonError>;

  Error(Kind k) : kind_(k) {}  // NOLINT: plain reasons convert implicitly (`return Error::Kind::Busy`)
  // The lower layers' errors convert as the catalog always converts them: a cancellation becomes `cancelled`.
  Error(kw_engine::ScanError e);               // NOLINT
  Error(kw_storage::TransferError e);          // NOLINT
  Error(kw_storage::ProbeError e);             // NOLINT
  Error(kw_base::sqlite::Error e);             // NOLINT
  Error(std::error_code io);                   // NOLINT
  Error(JsonError e);                          // NOLINT
  // The secret store's failures are all the one reason "credential".
  Error(kw_platform::credentials::Error e);    // NOLINT

  static Error path(std::string p) { return Error(Kind::Path, std::move(p)); }

  Kind kind() const noexcept { return kind_; }
  bool is(Kind k) const noexcept { return kind_ == k; }
  // Total and allocation-free: every code is a constant text.
  std::string_view code() const noexcept;
  const Detail& detail() const noexcept { return detail_; }

 private:
  Error(Kind k, Detail d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  Detail detail_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace kw_backup
