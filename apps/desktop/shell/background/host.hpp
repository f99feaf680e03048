#pragma once
// What the agent needs of the desktop and the machine around it, as two small interfaces, so that the agent runs
// the same under the real desktop, in tests without a display, and against scripted faults. The agent calls
// every one of these with none of its own locks held.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "backup/records/records.hpp"
#include "base/json.hpp"

namespace kw_backup {
class Workspace;
}

namespace background {

struct Settings;

// The desktop: events to the page, the menu-bar item, smart release after a good run, the exit request.
class Host {
 public:
  virtual ~Host() = default;
  // One event to every listener of the page; a failure to send is dropped.
  virtual void emit(std::string_view event, const kw_base::json::Value& payload) = 0;
  // The menu-bar status line: the label of `key` followed by `suffix`.
  virtual void status(const Settings&, std::string_view /*key*/, std::string_view /*suffix*/) {}
  // The whole menu-bar menu from the task list.
  virtual void refresh(const std::vector<kw_backup::Task>&, const Settings&, bool /*waiting*/) {}
  // Lets smart folders release files after a good run; true when that raised a storage warning.
  virtual bool automatic(kw_backup::Workspace&, std::string_view /*task*/) { return false; }
  // The application ends with this status once the event loop gets to it.
  virtual void exit(int status) = 0;
};

// Keeps the machine out of idle sleep while it lives.
class Awake {
 public:
  virtual ~Awake() = default;
};

struct Battery {
  bool readable = false;     // the state and the charge could be read
  bool discharging = false;  // running on the battery, not on external power
  unsigned percent = 0;      // state of charge, 0 to 100
};

// The machine: power sources, the keep-awake assertion and user notifications.
class System {
 public:
  virtual ~System() = default;
  // The system's batteries; false when the list itself cannot be read.
  virtual bool batteries(std::vector<Battery>& out) = 0;
  // Nothing when the system refused.
  virtual std::unique_ptr<Awake> keep_awake(std::string_view reason, std::string_view application) = 0;
  // False when it could not be shown.
  virtual bool notify(std::string_view title, std::string_view body) = 0;
};

}  // namespace background
