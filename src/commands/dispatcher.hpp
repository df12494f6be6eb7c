#pragma once
// The dispatcher of the program's own commands: every page call that is not an operation of the
// shell or a plugin arrives here, from any of the three windows alike. The name is matched
// exactly against the fixed table (commands/table.hpp); a direct command runs on the calling
// thread and has answered when the dispatcher returns, a spawned one runs as a task on the task
// runtime and answers when it ends. A name of the table whose body this build does not have
// answers "{name} is not available in this build yet".
//
// Bodies are bound before the shell is built and never changed afterwards, so a call reads the
// bound table without a lock.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/table.hpp"
#include "core/error.hpp"
#include "core/json_fwd.hpp"
#include "platform/shell.hpp"

namespace vorbellix::commands {

using platform::JsonText;
using platform::PageAnswer;

// A command's wrapper: reads its arguments from the call's object (core/args.hpp), runs the body
// and gives the answer.
using Command = std::function<PageAnswer(platform::Shell&, const platform::Json& args)>;
// Starts a task that nobody waits for.
using Spawner = std::function<void(std::function<void()>)>;

// Starts the task on the process's task runtime (made on first use).
void spawn_on_runtime(std::function<void()> task);

class Dispatcher {
 public:
  explicit Dispatcher(Spawner spawn = spawn_on_runtime);

  // Binds the wrapper of a command of the table (replacing an earlier one); an error names a
  // name that is not in the table.
  [[nodiscard]] core::Status register_command(std::string_view name, Command command);

  // The shell's command handler: false, with the invocation untouched, for a name that is not in
  // the table.
  bool invoke_handler(platform::Shell& app, platform::Invocation& invocation) const;

  // Names of the table without a wrapper in this build, in table order.
  std::vector<std::string_view> unavailable() const;

 private:
  std::array<Command, kCommandCount> commands_;
  Spawner spawn_;
};

// The dispatcher as the shell's handler; the handler keeps it alive.
platform::CommandHandler command_handler(std::shared_ptr<const Dispatcher> dispatcher);

std::string not_available_text(std::string_view name);

// Answer forms.
[[nodiscard]] PageAnswer respond_string(std::string text);
[[nodiscard]] PageAnswer respond_json(const core::json::Json& value);
[[nodiscard]] PageAnswer respond_ordered(const core::json::OrderedJson& value);
[[nodiscard]] PageAnswer respond_null();
// An answer of JSON text built elsewhere (already compact JSON).
[[nodiscard]] PageAnswer respond_text(std::string json);
// A JSON value or an error text, as the history and settings code give them.
template <class V>
[[nodiscard]] PageAnswer respond(const std::expected<V, std::string>& r) {
  if (!r) return respond_string(r.error());
  if constexpr (std::is_same_v<V, core::json::OrderedJson>) return respond_ordered(*r);
  else if constexpr (std::is_same_v<V, core::json::Json>) return respond_json(*r);
  else return respond_text(*r);
}

// The error of a command that needs a state the shell has not been given yet.
std::string missing_state_text(std::string_view command, std::string_view state);

// The state of type T from the shell's registry, or the missing-state error naming it and the
// command.
template <class T>
[[nodiscard]] std::expected<std::shared_ptr<T>, std::string> command_state(platform::Shell& app, std::string_view command,
                                                              std::string_view state_name) {
  if (auto s = app.state().try_get<T>()) return s;
  return std::unexpected(missing_state_text(command, state_name));
}

}  // namespace vorbellix::commands
