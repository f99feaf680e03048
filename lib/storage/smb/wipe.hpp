#pragma once
// Passwords handed down by value: whatever was moved on, a moved-from std::string can keep the text in its inline
// buffer. The guard overwrites the whole buffer when the owning call ends.
#include <string>
#include <string.h>

namespace kw_storage::smb {

class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    s_.resize(s_.capacity());
    explicit_bzero(s_.data(), s_.size());
    s_.clear();
  }

 private:
  std::string& s_;
};

}  // namespace kw_storage::smb
