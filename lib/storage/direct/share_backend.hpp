#pragma once
// The URL targets (SFTP, FTP, FTPS, WebDAV, S3-style stores) as a storage backend: every share operation is
// built from the seven operations of `Direct`, with staging through a local copy proven by digest.
#include <memory>

#include "storage/backend/backend.hpp"
#include "storage/direct/direct.hpp"

namespace kw_storage::direct {

class DirectBackend final : public Backend {
 public:
  explicit DirectBackend(std::unique_ptr<Direct> direct) : direct_(std::move(direct)) {}

  Capabilities capabilities() const override;
  Result<void> dir(std::string_view path, bool create) override;
  Result<std::optional<Digest>> digest(std::string_view path, const Progress& progress) override;
  Result<void> download(std::string_view path, LocalFile& writer, std::uint64_t size, const Digest& expected) override;
  Result<void> discard_stage(std::string_view path) override;
  Result<void> stage(std::string_view path, Source& source, const Digest& expected, const Progress& progress) override;
  Result<void> publish(std::string_view stage, std::string_view destination, const Digest& digest,
                       const std::optional<Digest>& previous, const Progress& progress) override;
  // SFTP keeps the requests of a whole batch in flight (share_batch.cpp); the other kinds call item by item.
  std::vector<Result<void>> stage_many(std::span<const StageUpload> items, const Progress& progress) override;
  std::vector<Result<std::optional<Digest>>> digest_many(std::span<const std::string> paths) override;
  std::vector<Result<void>> publish_many(std::span<const Move> moves, const Progress& progress) override;
  Result<void> archive(std::string_view current, std::string_view companion, std::string_view history,
                       const Digest& previous) override;
  Result<void> permissions(std::string_view path, const Digest& digest, std::uint32_t mode) override;
  Result<void> remove(std::string_view location, const Digest& digest, const BeforeDelete& before_delete) override;
  Result<bool> probe(const TestFile& test, const StepReporter& steps) override;
  Result<std::vector<std::string>> folders(const std::optional<std::string>& create) override;
  void close() override {}  // the connection closes as the client drops

 private:
  // The SFTP connection, where this is one.
  files::Sftp* sftp() const;
  // digest_many on SFTP (`likely_missing` as in Sftp::fetch_small); `broken` is set when the connection failed
  // on the way.
  std::vector<Result<std::optional<Digest>>> sftp_digests(files::Sftp& s, std::span<const std::string> paths,
                                                          bool likely_missing, bool& broken);
  std::unique_ptr<Direct> direct_;
};

}  // namespace kw_storage::direct
