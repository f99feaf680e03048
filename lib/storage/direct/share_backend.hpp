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
  Result<void> archive(std::string_view current, std::string_view companion, std::string_view history,
                       const Digest& previous) override;
  Result<void> permissions(std::string_view path, const Digest& digest, std::uint32_t mode) override;
  Result<void> remove(std::string_view location, const Digest& digest, const BeforeDelete& before_delete) override;
  Result<bool> probe(const TestFile& test, const StepReporter& steps) override;
  Result<std::vector<std::string>> folders(const std::optional<std::string>& create) override;
  void close() override {}  // the connection closes as the client drops

 private:
  std::unique_ptr<Direct> direct_;
};

}  // namespace kw_storage::direct
