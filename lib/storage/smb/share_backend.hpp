#pragma once
// SMB targets as a storage backend: every share operation through one logged-in connection to the target folder
// (transfer.hpp), with the open handle itself carrying what was proven into a rename or a deletion.
#include <memory>

#include "storage/backend/backend.hpp"
#include "storage/smb/transfer.hpp"

namespace kw_storage::smb {

class SmbBackend final : public Backend {
 public:
  explicit SmbBackend(std::unique_ptr<transfer::Share> share) : share_(std::move(share)) {}

  Capabilities capabilities() const override;
  Result<void> dir(std::string_view path, bool create) override;
  Result<std::optional<Digest>> digest(std::string_view path, const Progress& progress) override;
  Result<void> download(std::string_view path, LocalFile& writer, std::uint64_t size, const Digest& expected) override;
  Result<void> discard_stage(std::string_view path) override;
  Result<void> stage(std::string_view path, Source& source, const Digest& expected, const Progress& progress) override;
  std::vector<Result<void>> stage_many(std::span<const StageUpload> items, const Progress& progress) override;
  std::vector<Result<std::optional<Digest>>> digest_many(std::span<const std::string> paths) override;
  std::vector<Result<void>> publish_many(std::span<const Move> moves, const Progress& progress) override;
  Result<void> publish(std::string_view stage, std::string_view destination, const Digest& digest,
                       const std::optional<Digest>& previous, const Progress& progress) override;
  Result<void> archive(std::string_view current, std::string_view companion, std::string_view history,
                       const Digest& previous) override;
  Result<void> permissions(std::string_view path, const Digest& digest, std::uint32_t mode) override;
  Result<void> remove(std::string_view location, const Digest& digest, const BeforeDelete& before_delete) override;
  Result<void> remove_unconfirmed(std::string_view location, const Digest& digest,
                                  const BeforeDelete& before_delete) override;
  Result<void> confirm_removed(std::span<const std::string> locations) override;
  void close() override;

  // The connection and its target folder, for tests that inject faults into the client.
  transfer::Share& share() { return *share_; }

 private:
  std::unique_ptr<transfer::Share> share_;
};

// Reads an open SMB file to its announced size in 64 KiB blocks, handing each block to `copy` when given, and
// reporting "verify" progress after every block that leaves the file unfinished. The digest of what was read.
Result<Digest> read_remote(transfer::OpenFile& from, const transfer::BlockSink& copy, const Progress& progress);

}  // namespace kw_storage::smb
