// The page's calls: messages from the page become dispatcher calls; answers and channel messages go back as
// scripts for the document that made the call.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "apps/desktop/shell/app/config.hpp"
#include "apps/desktop/shell/bridge/shell.hpp"
#include "apps/desktop/shell/bridge/script.hpp"

namespace kw_shell::bridge {

namespace {

constexpr std::size_t kFetchedAnswer = 256 * 1024;

struct CallState {
  std::atomic<bool> settled{false};
};

class PageAnswer : public dispatch::Answer {
 public:
  PageAnswer(Shell& shell, std::uint64_t id, std::uint64_t generation, std::shared_ptr<CallState> state)
      : shell_(shell), id_(id), generation_(generation), state_(std::move(state)) {}
  void resolve(std::string json) override { settle(true, std::move(json)); }
  void reject(std::string json) override { settle(false, std::move(json)); }

 private:
  void settle(bool ok, std::string json) {
    if (state_->settled.exchange(true)) return;
    // A large answer is fetched by the page from the application's origin: the engine reads a response body
    // as JSON many times faster than it parses a script holding the same value.
    if (json.size() >= kFetchedAnswer) {
      if (auto path = shell_.stash(std::move(json), generation_)) {
        shell_.deliver(fmt::format("window.__kwNative&&__kwNative.settleFrom({},{},{})", id_, ok ? "true" : "false",
                                   kw_base::json::dump(Json(*path))),
                       generation_);
      }
      return;
    }
    std::string script = fmt::format("window.__kwNative&&__kwNative.settle({},{},", id_, ok ? "true" : "false");
    script.reserve(script.size() + json.size() + 1);
    script += json;
    script += ')';
    shell_.deliver(std::move(script), generation_);
  }
  Shell& shell_;
  std::uint64_t id_, generation_;
  std::shared_ptr<CallState> state_;
};

class PageChannel : public dispatch::Channel {
 public:
  PageChannel(Shell& shell, std::uint64_t id, std::uint64_t generation, std::shared_ptr<CallState> state)
      : shell_(shell), id_(id), generation_(generation), state_(std::move(state)) {}
  void send(const kw_base::json::Value& message) override {
    if (state_->settled.load()) return;  // the command has answered: late messages are dropped
    shell_.deliver(fmt::format("window.__kwNative&&__kwNative.message({},{})", id_, kw_base::json::dump(message)),
                   generation_);
  }

 private:
  Shell& shell_;
  std::uint64_t id_, generation_;
  std::shared_ptr<CallState> state_;
};

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

const std::string& bridge_script() {
  static const std::string script = [] {
    static constexpr char kSource[] = {
#include "bridge_js.inc"
    };
    std::string s(kSource, sizeof kSource);
    const std::string_view origin = config::kOrigin;
    const auto host = origin.substr(origin.find("://") + 3);
    return replaced(replaced(std::move(s), "@SCHEME@", config::kScheme), "@HOST@", host);
  }();
  return script;
}

void Shell::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, void* self) {
  auto* shell = static_cast<Shell*>(self);
  // Only the application's own document may call: a page that is not ours never reaches a command.
  if (!shell->view_ || !shell->dispatcher_) return;
  const char* uri = webkit_web_view_get_uri(shell->view_);
  if (!uri || !std::string_view(uri).starts_with(std::string(config::kOrigin) + "/")) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  shell->message(message);
}

void Shell::message(const std::string& text) {
  // The arguments are never logged: two commands carry passwords.
  auto parsed = kw_base::json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return;
  auto& m = *parsed;
  auto id = m.contains("id") ? kw_base::json::as_u64(m["id"]) : std::nullopt;
  if (!id) return;  // nothing to answer
  const auto generation = generation_.load();
  auto state = std::make_shared<CallState>();
  auto answer = std::make_shared<PageAnswer>(*this, *id, generation, state);
  if (!m.contains("cmd") || !m["cmd"].is_string()) {
    answer->reject(kw_base::json::dump(Json("the call names no command")));
    return;
  }
  dispatch::Call call;
  call.command = m["cmd"].get<std::string>();
  call.args = m.contains("args") ? std::move(m["args"]) : Json::object();
  call.answer = answer;
  call.channels = [this, generation, state](std::uint64_t channel) -> std::shared_ptr<dispatch::Channel> {
    return std::make_shared<PageChannel>(*this, channel, generation, state);
  };
  dispatcher_->dispatch(std::move(call));
}

}  // namespace kw_shell::bridge
