#pragma once
// A progress channel that the page created and passed in a command's arguments.
#include "base/json.hpp"

namespace kw_shell::dispatch {

class Channel {
 public:
  virtual ~Channel() = default;
  // Any thread. Messages reach the page's handler in the order they were sent; once the command has been
  // answered (or no window shows the page) they are dropped.
  virtual void send(const kw_base::json::Value& message) = 0;
};

}  // namespace kw_shell::dispatch
