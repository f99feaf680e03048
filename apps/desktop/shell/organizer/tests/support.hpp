#pragma once
// Small trees of files for organizer tests, and a scan context that records what it delivered.
#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "apps/desktop/shell/dispatch/dispatch.hpp"
#include "apps/desktop/shell/organizer/scan/scan.hpp"
#include "tests/support/peer.hpp"

namespace organizer_test {

// Writes `content` to `path`, creating its folders.
void put(const std::filesystem::path& path, const std::string& content);
// `n` bytes of a pattern picked by `seed`.
std::string bytes(std::size_t n, unsigned seed);

template <class T>
std::string code(const kw_backup::Result<T>& r) {
  return r ? "ok" : std::string(r.error().code());
}

// A context whose sink keeps every message and whose control word the test sets.
struct Recorder {
  std::atomic<std::uint8_t> control{0};
  std::atomic<bool> finishing{false};
  std::vector<organizer::scan::Progress> messages;
  bool deliver = true;
  organizer::scan::Context context{control, [this] { return finishing.load(); },
                                   [this](const organizer::scan::Progress& p) {
                                     messages.push_back(p);
                                     return deliver;
                                   }};
};

// A command's answer: the result's JSON, or "error " and the rejection's JSON.
struct Answer : kw_shell::dispatch::Answer {
  std::promise<std::string> promise;
  void resolve(std::string j) override { promise.set_value(std::move(j)); }
  void reject(std::string j) override { promise.set_value("error " + j); }
};

// Dispatches one call and waits for its answer; `channel` becomes the argument "channel".
std::string call(kw_shell::dispatch::Dispatcher& dispatcher, const std::string& name, kw_base::json::Value args,
                 std::shared_ptr<kw_shell::dispatch::Channel> channel);

// "path|path,path|..." of a report's groups, paths relative to `root`.
std::string groups(const organizer::scan::Report& report, const std::filesystem::path& root);

}  // namespace organizer_test
