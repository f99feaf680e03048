#pragma once
// The extended attribute by which the placeholder file system names the task and item of each placeholder, so
// that the host can prove a path is the item it expects and not some other file of that size.
#include <cstdint>
#include <string>
#include <string_view>

namespace kw_platform::provider {

inline constexpr const char* kItemAttribute = "user.kelpwick.item";

inline std::string item_attribute(std::string_view task, std::uint64_t item) {
  return std::string(task) + ':' + std::to_string(item);
}

}  // namespace kw_platform::provider
