#pragma once
// The command dispatcher: every call of the page goes through it. Each module registers its commands in the
// table (`void register_commands(kw_shell::dispatch::Table&)` in the module's namespace, composed in one place
// at start); the dispatcher picks the command by its exact name, runs it in its mode and answers once.
//
// Modes: Inline runs on the delivering (main) thread and answers before dispatch() returns; Execute, Blocking
// and Future run on a blocking worker of the application (an Execute handler calls kw_shell::execute). The mode
// says where the handler's thread is; decoding happens inside the handler, on that thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "apps/desktop/shell/app/app.hpp"
#include "apps/desktop/shell/dispatch/args.hpp"
#include "apps/desktop/shell/dispatch/channel.hpp"

namespace kw_shell::dispatch {

enum class Mode { Inline, Execute, Blocking, Future };

// The one-time answer slot of a call. Both take JSON text: the result, or the error (always a JSON string: a
// code of this program, or one of the shell's own texts).
class Answer {
 public:
  virtual ~Answer() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string json) = 0;
};

// What a command's work ends in: the result as JSON, or a failure text sent as a bare JSON string (a code such
// as "busy", or the shell's own text of a decoding failure).
using Outcome = std::expected<Json, std::string>;

// Shorthand for failing a command with a code.
inline std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

struct Context {
  App& app;
  const Args& args;
};

using Handler = std::function<Outcome(Context&)>;

struct Command {
  Mode mode;
  Handler handler;
};

class Table {
 public:
  // A name registered twice is a programming error: it throws std::logic_error at start.
  void add(std::string name, Mode mode, Handler handler);
  const Command* find(std::string_view name) const;
  const std::map<std::string, Command, std::less<>>& commands() const { return commands_; }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// One call as the bridge delivers it.
struct Call {
  std::string command;
  Json args;  // the page's argument object
  std::shared_ptr<Answer> answer;
  ChannelOpener channels;  // the page channels named in `args`
};

class Dispatcher {
 public:
  Dispatcher(App& app, Table table) : app_(app), table_(std::move(table)) {}

  // Answers every call exactly once. False when the name is not in the table (the call is then rejected with
  // the shell's not-found text); true for every known name, also when decoding later fails.
  bool dispatch(Call call);

  const Table& table() const { return table_; }

 private:
  App& app_;
  Table table_;
};

// The shell's own texts (no codes of this program; the page shows them as "interrupted").
std::string not_found(std::string_view command);
std::string unserializable(std::string_view command, std::string_view reason);

}  // namespace kw_shell::dispatch
