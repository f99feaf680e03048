#pragma once
// A device server as a storage backend: every share operation is a protocol request, and the server proves
// digests and conditions itself (publishing against the previous digest, removing against the stored one).
#include <memory>

#include "storage/backend/backend.hpp"
#include "storage/server/server.hpp"

namespace kw_storage::server {

class ServerBackend final : public Backend {
 public:
  explicit ServerBackend(std::unique_ptr<Server> server) : server_(std::move(server)) {}

  Capabilities capabilities() const override;
  Result<void> dir(std::string_view path, bool create) override;
  Result<std::optional<Digest>> digest(std::string_view path, const Progress& progress) override;
  Result<void> verify_download(std::string_view path, std::uint64_t size, const Digest& expected) override;
  Result<void> download(std::string_view path, LocalFile& writer, std::uint64_t size, const Digest& expected) override;
  Result<void> discard_stage(std::string_view path) override;
  Result<void> stage(std::string_view path, Source& source, const Digest& expected, const Progress& progress) override;
  Result<void> stage_batch(std::span<const StageItem> items) override;
  Result<void> publish(std::string_view stage, std::string_view destination, const Digest& digest,
                       const std::optional<Digest>& previous, const Progress& progress) override;
  Result<void> archive(std::string_view current, std::string_view companion, std::string_view history,
                       const Digest& previous) override;
  Result<void> permissions(std::string_view path, const Digest& digest, std::uint32_t mode) override;
  Result<void> remove(std::string_view location, const Digest& digest, const BeforeDelete& before_delete) override;
  Result<bool> probe(const TestFile& test, const StepReporter& steps) override;
  Result<std::vector<std::string>> folders(const std::optional<std::string>& create) override;
  void close() override {}  // the connection closes as the client drops

  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
};

// Ranged staging with resume: the server's partial staging file is continued when its bytes are a prefix of the
// source, discarded (and the call failed with "checksum") when they are not.
Result<void> stage_resuming(Server& s, std::string_view stage, Source& source, const Digest& expected);

}  // namespace kw_storage::server
