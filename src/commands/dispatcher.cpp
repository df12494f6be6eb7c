/*
 * Looks a page call's name up as an index shared by command_table() and commands_, runs the
 * wrapper bound at that index and hands its result to the invocation's answer. A direct command is
 * answered before invoke_handler returns; any other takes its arguments and its answer along into
 * a spawned task. Both ways pass through run_guarded, so a std::exception ends as an error answer.
 * The respond functions at the end build the success and error forms that wrappers return.
 */
#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/shell_build.hpp"

namespace vorbellix::commands {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::commands";

// No exception of a library leaves a command: it becomes the answer's error text.
PageAnswer run_guarded(const Command& command, platform::Shell& app, const platform::Json& args,
                       std::string_view name) {
  try {
    return command(app, args);
  } catch (const std::exception& e) {
    core::log::error(kTarget, "command {} failed: {}", name, e.what());
    return respond_string(fmt::format("{} failed: {}", name, e.what()));
  }
}

}  // namespace

void spawn_on_runtime(std::function<void()> task) { core::Runtime::global().spawn(std::move(task)); }

Dispatcher::Dispatcher(Spawner spawn) : spawn_(std::move(spawn)) {}

core::Status Dispatcher::register_command(std::string_view name, Command command) {
  const auto i = find_command(name);
  if (!i) return core::fail(fmt::format("{} is not a command of the web front end", name));
  // The slot has the same index as the command's row in command_table(), which is how
  // invoke_handler pairs a wrapper with its spec.
  commands_[*i] = std::move(command);
  return {};
}

bool Dispatcher::invoke_handler(platform::Shell& app, platform::Invocation& invocation) const {
  const auto i = find_command(invocation.call.name);
  if (!i) return false;
  const CommandSpec& spec = command_table()[*i];
  const Command& command = commands_[*i];
  if (!command) {
    invocation.answer.answer(respond_string(not_available_text(spec.name)));
    return true;
  }
  if (spec.run == Run::Direct) {
    invocation.answer.answer(run_guarded(command, app, invocation.call.args, spec.name));
    return true;
  }
  // The task keeps app and command by reference, so the shell and this dispatcher must outlive it.
  // The arguments and the answer are moved in, because the invocation belongs to the caller and
  // may be gone when the task runs.
  spawn_([&app, &command, name = spec.name, args = std::move(invocation.call.args),
          answer = std::move(invocation.answer)] { answer.answer(run_guarded(command, app, args, name)); });
  return true;
}

std::vector<std::string_view> Dispatcher::unavailable() const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < kCommandCount; ++i)
    if (!commands_[i]) out.push_back(command_table()[i].name);
  return out;
}

platform::CommandHandler command_handler(std::shared_ptr<const Dispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](platform::Shell& app, platform::Invocation& invocation) {
    return dispatcher->invoke_handler(app, invocation);
  };
}

std::string not_available_text(std::string_view name) { return fmt::format("{} is not available in this build yet", name); }

// The text goes into the unexpected side, which makes the answer an error; the JsonText forms
// below are successes.
PageAnswer respond_string(std::string text) { return std::unexpected(std::move(text)); }
PageAnswer respond_json(const core::json::Json& value) { return JsonText{core::json::compact(value)}; }
PageAnswer respond_ordered(const core::json::OrderedJson& value) { return JsonText{core::json::compact(value)}; }
PageAnswer respond_null() { return JsonText{"null"}; }
PageAnswer respond_text(std::string json) { return JsonText{std::move(json)}; }

std::string missing_state_text(std::string_view command, std::string_view state) {
  return fmt::format("the command {} needs the {} state, which the application has not set up yet", command, state);
}

}  // namespace vorbellix::commands
