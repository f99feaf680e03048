#pragma once
// The desktop side of the placeholder file system: one "domain" per task that uses smart storage, shown to the
// user as a read-only folder whose files are the task's placeholders. `ProviderHost` is what the application
// asks of whatever presents those domains (the FUSE host in production, a scripted host in tests); `domain`
// composes its calls the way every caller needs them, under one deadline.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kw_platform::provider {

using Clock = std::chrono::steady_clock;

// Time limits of the host's calls.
inline constexpr std::chrono::seconds kEnabledLimit{5};
inline constexpr std::chrono::seconds kRemoveLimit{30};
inline constexpr std::chrono::seconds kDomainLimit{30};  // one deadline for all waits of `domain`
inline constexpr int kRegisterAttempts = 16;
inline constexpr std::chrono::seconds kRegisterPause{1};
inline constexpr int kResolveAttempts = 20;
inline constexpr std::chrono::milliseconds kResolvePause{250};

// A domain: identifier = the task id (32 hexadecimal digits); display name = the task name.
struct Domain {
  std::string id;
  std::string name;
};

enum class Registered {
  Yes,
  NotYet,  // the host is not ready to take domains yet (just installed, still starting): try again
  No,      // refused for good
};

// What resolving an item gave.
struct Resolved {
  enum class Kind {
    Found,   // `path` is the item (or the root folder) as the user sees it
    NotYet,  // nothing there yet, or not the item yet: the host may still deliver it
    Failed,  // the place exists and is not the item (for instance of another size); no point in retrying
  };
  Kind kind = Kind::NotYet;
  std::filesystem::path path;
};

class ProviderHost {
 public:
  virtual ~ProviderHost() = default;

  // 1: the domain is registered and enabled by the user; 0: registered and switched off by the user; -1: not
  // registered, no answer within kEnabledLimit, the host unavailable (no FUSE) or any other failure.
  virtual int enabled(std::string_view domain_id) = 0;

  // Removes the domain (its mount, its registration). True when the host confirmed it within kRemoveLimit.
  virtual bool remove(std::string_view domain_id) = 0;

  // Registers the domain (again: registering a known domain updates its name and succeeds). Waits no later
  // than `deadline`.
  virtual Registered register_domain(const Domain& domain, Clock::time_point deadline) = 0;

  // Tells the host that the domain's tree changed, so that it asks the application for the changes. True once
  // the host took the signal, before `deadline`.
  virtual bool signal(std::string_view domain_id, Clock::time_point deadline) = 0;

  // The user-visible place of an item: `item` 0 is the domain's root folder (a directory); otherwise the
  // placeholder of that item id, at relative `path` in the tree, which must be a regular file of exactly `size`
  // bytes that the host proves to be that item. With `open` the place is also opened for the user (the folder
  // in the file manager, the file with its application), and a failure to open gives Failed.
  virtual Resolved resolve(std::string_view domain_id, std::uint64_t item, std::string_view path,
                           std::uint64_t size, bool open, Clock::time_point deadline) = 0;

  // The application quits: ends what this host presents for every domain (a mount, its process), waiting no
  // longer than kRemoveLimit for each; the registrations stay for the next start.
  virtual void close() {}
};

// The pause between attempts; tests pass one that only counts.
using Sleep = std::function<void(Clock::duration)>;
void real_sleep(Clock::duration d);

struct DomainRequest {
  Domain domain;
  bool register_first = false;  // register (or re-register) the domain before signalling
  std::uint64_t item = 0;       // 0: the root
  std::string path;             // the item's relative path (empty for the root)
  std::uint64_t size = 0;       // the item's size
  bool open = false;
};

// Registers when asked (up to kRegisterAttempts while the host answers NotYet, kRegisterPause apart), signals
// the domain, then resolves the item (up to kResolveAttempts, kResolvePause apart; with `open`, a place that
// exists but is not the item ends at once). All waits share one deadline kDomainLimit after the call; pauses do
// not move it. None on any failure.
std::optional<std::filesystem::path> domain(ProviderHost& host, const DomainRequest& request,
                                            const Sleep& sleep = real_sleep);

// True once this process serves the provider socket. Set (sequentially consistent) by the socket's start,
// never cleared; read with acquire ordering by everything that talks to a domain.
std::atomic<bool>& serving();

}  // namespace kw_platform::provider
