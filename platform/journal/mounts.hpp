#pragma once
// The process's mount table as far as the watcher needs it: which mounts lie at or below a folder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kw_platform::journal::mounts {

struct Mount {
  std::uint64_t id = 0;     // unique per mount; a remount at the same place gets a new one
  std::string point;        // absolute mount point, escapes of the table decoded
};

// Parses the text of /proc/self/mountinfo.
std::vector<Mount> parse(std::string_view mountinfo);
// Reads and parses /proc/self/mountinfo; empty when it cannot be read.
std::vector<Mount> current();

// True when `path` (canonical) is itself a mount point.
bool is_mount_point(const std::vector<Mount>& table, std::string_view path);

// A text that changes whenever the mount holding `path` or any mount below it changes.
std::string signature(const std::vector<Mount>& table, std::string_view path);

// `path` equals `top` or lies below it, component-wise.
bool within(std::string_view path, std::string_view top);

}  // namespace kw_platform::journal::mounts
