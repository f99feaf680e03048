#pragma once
// The production host: each enabled domain is a read-only FUSE mount at <data>/provider/mounts/<id>, served by
// its own kelpwick-provider process that asks this application over the provider socket, and shown to the user
// as a link named after the task in <data>/provider/places. Without FUSE (no /dev/fuse, no fusermount3 for a
// user other than root), no socket or no kelpwick-provider executable, the host is unavailable: `enabled`
// answers -1 and nothing registers, so no file is released without a placeholder to reach it by.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/fd.hpp"
#include "platform/provider/host.hpp"
#include "platform/provider/registry.hpp"

namespace kw_platform::provider {

class FuseHost : public ProviderHost {
 public:
  // `socket`: the provider socket this process serves (none: unavailable); `executable`: kelpwick-provider.
  FuseHost(std::filesystem::path data_folder, std::optional<std::filesystem::path> socket,
           std::filesystem::path executable);
  // Both unmount every domain this host mounted.
  ~FuseHost() override;
  void close() override;

  // /dev/fuse can be opened for reading and writing, and this user may mount (root, or fusermount3 on PATH).
  static bool fuse_available();
  // kelpwick-provider beside the running executable.
  static std::filesystem::path default_executable();
  bool available() const;

  int enabled(std::string_view domain_id) override;
  bool remove(std::string_view domain_id) override;
  Registered register_domain(const Domain& domain, Clock::time_point deadline) override;
  bool signal(std::string_view domain_id, Clock::time_point deadline) override;
  Resolved resolve(std::string_view domain_id, std::uint64_t item, std::string_view path, std::uint64_t size,
                   bool open, Clock::time_point deadline) override;

  Registry& registry() { return registry_; }
  // Where the user finds the domain: <data>/provider/places/<task name, made safe as a file name>.
  std::filesystem::path place(std::string_view name) const;
  // The task name as one file name: no '/', NUL or control characters, not hidden, at most 200 bytes.
  static std::string sanitised(std::string_view name);

 private:
  struct Mount {
    std::mutex mutex;
    pid_t pid = -1;
    kw_base::Fd control;
  };
  std::shared_ptr<Mount> mount_of(std::string_view id);
  bool live(Mount& m);
  void stop(const std::string& id, Mount& m);
  void link_place(const std::string& id, std::string_view name);
  void unlink_places(const std::string& id);

  Registry registry_;
  std::filesystem::path data_;
  std::optional<std::filesystem::path> socket_;
  std::filesystem::path executable_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Mount>, std::less<>> mounts_;
};

// True when `path` is the root of a mounted file system other than its parent's.
bool mounted(const std::filesystem::path& path);
// Detaches whatever is mounted at `path` (a mount left by a provider that died); false when nothing could be.
bool unmount(const std::filesystem::path& path);

}  // namespace kw_platform::provider
