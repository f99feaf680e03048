// The application with a few commands of the window tests' own: a long channel stream, an event from a worker
// thread, an echo and a large answer. Everything else (page, bridge, dispatcher, commands) is the real one.
#include <atomic>
#include <string>
#include <thread>

#include "apps/desktop/shell/app/start.hpp"

namespace {

using kw_shell::dispatch::Context;
using kw_shell::dispatch::Mode;
using kw_shell::dispatch::Outcome;

std::atomic<bool> stop_streams{false};

void probe_commands(kw_shell::dispatch::Table& t) {
  // `count` messages 0, 1, 2, ... on the channel; a count of 0 streams until gui_stop.
  t.add("gui_stream", Mode::Blocking, [](Context& c) -> Outcome {
    auto count = c.args.u64("count");
    if (!count) return std::unexpected(count.error());
    auto channel = c.args.channel("channel");
    if (!channel) return std::unexpected(channel.error());
    stop_streams = false;
    std::uint64_t i = 0;
    for (; *count ? i < *count : !stop_streams.load(); ++i) (*channel)->send(kw_shell::Json(i));
    return kw_shell::Json(i);
  });
  t.add("gui_stop", Mode::Inline, [](Context&) -> Outcome {
    stop_streams = true;
    return kw_shell::Json(nullptr);
  });
  t.add("gui_emit", Mode::Inline, [](Context& c) -> Outcome {
    auto name = c.args.text("event");
    if (!name) return std::unexpected(name.error());
    auto payload = c.args.value("payload");
    if (!payload) return std::unexpected(payload.error());
    // From another thread, as the agent emits.
    std::thread([&app = c.app, name = *name, payload = *payload] { app.desktop().emit(name, payload); }).detach();
    return kw_shell::Json(nullptr);
  });
  t.add("gui_hide", Mode::Inline, [](Context& c) -> Outcome { return kw_shell::Json(c.app.desktop().hide_window()); });
  t.add("gui_echo", Mode::Inline, [](Context& c) -> Outcome { return c.args.value("value"); });
  t.add("gui_blob", Mode::Blocking, [](Context& c) -> Outcome {
    auto size = c.args.u64("size");
    if (!size) return std::unexpected(size.error());
    return kw_shell::Json(std::string(*size, 'k'));
  });
}

}  // namespace

int main(int argc, char** argv) { return kw_shell::start(argc, argv, probe_commands); }
