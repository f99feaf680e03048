#pragma once
// Keeping the machine out of idle sleep: an "idle" inhibitor of the login manager in "block" mode. The
// descriptor the manager hands back is the inhibitor; closing it releases it.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "base/fd.hpp"

namespace kw_platform::awake {

// How long a call may wait for the login manager: a hung daemon must never stall a backup.
inline constexpr std::chrono::milliseconds kTimeout{2000};

class Inhibitor {
 public:
  explicit Inhibitor(kw_base::Fd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  kw_base::Fd fd_;
};

// `who` names the application, `why` the reason shown to the user. The error is the bus's message.
std::expected<Inhibitor, std::string> inhibit(std::string_view who, std::string_view why,
                                              std::chrono::milliseconds timeout = kTimeout);

}  // namespace kw_platform::awake
