#pragma once
// The provider socket's protocol, both ends: the placeholder file system connects, writes one JSON request of at
// most kMaxRequest bytes, shuts down its sending side and reads the answer to the end of the stream. A JSON
// answer is the whole stream; a fetch answer is the byte 'Y' and then the content. A connection closed without
// a byte means the request failed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"

namespace kw_platform::provider::socket {

inline constexpr std::size_t kMaxRequest = 1024;
inline constexpr char kFetched = 'Y';

struct Request {
  std::string op;    // "item", "children", "changes", "anchor", "fetch"
  std::string task;  // the task id
  std::uint64_t item = 0;
  std::uint64_t after = 0;
};

// One JSON object with all four members ("op" and "task" strings, "item" and "after" unsigned 64-bit integers);
// other members are ignored. None for anything else.
std::optional<Request> parse_request(std::string_view bytes);
std::string request_text(const Request& r);

// The client's side: connects to `path`, sends the request and shuts down the sending side. The answer is then
// read from the returned connection, each read waiting at most `wait`. The error is an errno value.
std::expected<kw_base::Fd, int> ask(const std::filesystem::path& path, const Request& r,
                                    std::chrono::milliseconds wait);

// ask() and the whole answer as text, at most `limit` bytes; none on any failure or an empty answer.
std::optional<std::string> ask_text(const std::filesystem::path& path, const Request& r,
                                    std::chrono::milliseconds wait, std::size_t limit = 1 << 22);

}  // namespace kw_platform::provider::socket
