#pragma once
// The one interface every kind of target implements (SMB in storage/smb, the device server in storage/server, the
// URL targets in storage/direct), and what a kind can or cannot do, as data. `Share` (storage/share) owns one
// backend, applies the path rules every kind shares and forwards; paths reach a backend only after those checks.
//
// Callers above the storage layer decide by capabilities, never by kind.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/blake3.hpp"
#include "storage/error.hpp"
#include "storage/local_file.hpp"

namespace kw_storage {

template <class T>
using Result = std::expected<T, TransferError>;

using Digest = kw_base::blake3::Digest;

// Called with a phase ("upload", "verify"), the bytes handled so far and the file's total; false asks to stop,
// which ends the operation with TransferError::Cancelled.
using Progress = std::function<bool(std::string_view phase, std::uint64_t done, std::uint64_t total)>;

// Receives each step key of a connection test ("testing", "checkWrite", "checkRead", "checkConditions",
// "checkDelete").
using StepReporter = std::function<void(std::string_view step)>;

// Runs after a removal's proof and right before the deletion; false stops the removal with nothing deleted (the
// operation then fails with TransferError::Cancelled, and the caller knows its own reason).
using BeforeDelete = std::function<bool()>;

// The content of a staging upload: a local file read from its current offset to at most `limit` bytes (one byte
// more than the size the scan recorded, so a file that grew changes the digest), or bytes in memory.
class Source {
 public:
  static Source file(LocalFile& file, std::uint64_t limit) { return Source(&file, limit); }
  static Source bytes(std::span<const std::uint8_t> data) { return Source(data); }
  // Up to out.size() bytes; 0 at the end. Fills the buffer unless the end comes first.
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> out);
  // The bytes this source will deliver at most (the limit, or the size of the bytes).
  std::uint64_t limit() const { return limit_; }
  // The size the upload is expected to have, the total that progress reports: the recorded size of a file (its
  // limit less the one extra byte), the size of the bytes.
  std::uint64_t expected_size() const { return file_ != nullptr && limit_ > 0 ? limit_ - 1 : limit_; }

 private:
  Source(LocalFile* f, std::uint64_t limit) : file_(f), limit_(limit) {}
  explicit Source(std::span<const std::uint8_t> data) : data_(data), limit_(data.size()) {}
  LocalFile* file_ = nullptr;
  std::span<const std::uint8_t> data_;
  std::uint64_t limit_ = 0;
  std::uint64_t done_ = 0;
};

// One small file of a batched staging: its staging path and its whole content, already in memory.
struct StageItem {
  std::string path;
  std::span<const std::uint8_t> content;
};

// One upload of a batch (`stage_many`): as the arguments of `stage`.
struct StageUpload {
  std::string_view path;
  Source& source;
  Digest expected{};
};

// One move of a batch (`publish_many`): as the arguments of `publish`.
struct Move {
  std::string_view stage;
  std::string_view destination;
  Digest digest{};
  std::optional<Digest> previous;
};

// The file a connection test writes, reads back and removes: a fresh name, a content and its digest.
struct TestFile {
  std::string name;
  std::string content;
  Digest digest{};
};

// What a kind of target can do. Each flag is what some caller decides by.
struct Capabilities {
  // Stored versions can be deleted after a proof of their content, so the cleanup can run there.
  bool removals = false;
  // The target itself refuses a write or delete whose expected stored version no longer holds.
  bool conditional_writes = false;
  // A partial staging file is continued where its bytes are the source's first bytes: a stage left by an
  // interrupted attempt is worth keeping (and must be discarded explicitly when its operation goes).
  bool ranged_resume = false;
  // Small files are staged many at a time, their contents inside the requests (`stage_batch`).
  bool batched_stage = false;
  // Publishing moves the stage in one step, so a stage still there was never published. Otherwise the stage is
  // copied and deleted afterwards, and only the current copy tells whether a publish happened.
  bool atomic_publish = false;
  // The connection test of `Share::probe` runs on this kind (SMB targets are checked by their own target check).
  bool connection_test = false;
  // A file just written cannot be named exactly for about a second (a WebDAV server's weak ETag), and publishing
  // a stage needs its exact name: a publish right after its stage waits for it. Stages are then best written many
  // at a time before any of them is published, so the wait is paid once for all of them.
  bool settling_writes = false;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual Capabilities capabilities() const = 0;

  // The folder exists afterwards (created when `create`); a file there is a conflict.
  virtual Result<void> dir(std::string_view path, bool create) = 0;
  // The digest of a stored file, nothing when it does not exist. Backends that read in blocks the caller can follow
  // report "verify" progress; the others report nothing.
  virtual Result<std::optional<Digest>> digest(std::string_view path, const Progress& progress) = 0;
  // Proves a stored version by size and digest. By default: its digest.
  virtual Result<void> verify_download(std::string_view path, std::uint64_t size, const Digest& expected);
  // Copies a stored version into `writer` (empty and rewound), proving it by size and digest.
  virtual Result<void> download(std::string_view path, LocalFile& writer, std::uint64_t size,
                                const Digest& expected) = 0;
  // Removes a staging file; success when there is none.
  virtual Result<void> discard_stage(std::string_view path) = 0;
  virtual Result<void> stage(std::string_view path, Source& source, const Digest& expected,
                             const Progress& progress) = 0;
  // Only where `batched_stage`; elsewhere Invalid.
  virtual Result<void> stage_batch(std::span<const StageItem> items);
  // Moves a staging file proven by `digest` to `destination`, which must hold `previous` (nothing: must not exist).
  virtual Result<void> publish(std::string_view stage, std::string_view destination, const Digest& digest,
                               const std::optional<Digest>& previous, const Progress& progress) = 0;

  // Batch forms of `stage`, `digest` and `publish`, for a kind that keeps the requests of many files in flight at
  // once. Each gives one result per item, in order, for a leading part of the items (at least one when there are
  // any): the caller settles those and asks again for the rest. Every item's result means what the single call's
  // would, with the same proofs made in the same order for that item (the items of one batch name distinct stages
  // and destinations, as a batch of operations does). By default the single call, item by item, up to and
  // including the first failure (so a lost connection costs one failed call, not one per item). An item left out of
  // an answer was not begun: its source was not read, so the caller can give it again as it is.
  virtual std::vector<Result<void>> stage_many(std::span<const StageUpload> items, const Progress& progress);
  virtual std::vector<Result<std::optional<Digest>>> digest_many(std::span<const std::string> paths);
  virtual std::vector<Result<void>> publish_many(std::span<const Move> moves, const Progress& progress);
  // Keeps `current` (proven to be `previous`) as `history`, through the staging path `companion`.
  virtual Result<void> archive(std::string_view current, std::string_view companion, std::string_view history,
                               const Digest& previous) = 0;
  // Records permission bits where the kind keeps them (the device server); a success with nothing sent elsewhere.
  virtual Result<void> permissions(std::string_view path, const Digest& digest, std::uint32_t mode) = 0;
  // Deletes one stored version after proving its content, only where `removals`.
  virtual Result<void> remove(std::string_view location, const Digest& digest, const BeforeDelete& before_delete) = 0;
  // As `remove`, except where a kind proves a deletion by looking for the file afterwards: that look is left to
  // `confirm_removed`, which makes it for many at once. By default `remove` itself.
  virtual Result<void> remove_unconfirmed(std::string_view location, const Digest& digest,
                                          const BeforeDelete& before_delete);
  // Conflict when one of the locations still holds a file. By default nothing to look at (`remove` proved it).
  virtual Result<void> confirm_removed(std::span<const std::string> locations);
  // The connection test where `connection_test`: whether removals are permitted. Elsewhere Invalid.
  virtual Result<bool> probe(const TestFile& test, const StepReporter& steps);
  // The sub-folders of the target folder, after creating `create` when given; server order, nothing filtered.
  // Invalid where the kind has no such listing.
  virtual Result<std::vector<std::string>> folders(const std::optional<std::string>& create);
  // Ends the session; errors are ignored.
  virtual void close() = 0;
};

namespace detail {

inline std::unexpected<TransferError> fail(TransferError e) { return std::unexpected(std::move(e)); }

// Runs a removal's announcement; its refusal becomes Cancelled.
inline Result<void> announce(const BeforeDelete& before_delete) {
  if (before_delete && !before_delete()) return fail(TransferError::cancelled());
  return {};
}

}  // namespace detail

}  // namespace kw_storage
