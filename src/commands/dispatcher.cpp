#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace vorbellix::commands {

namespace {
std::mutex g_m;
std::map<std::string, Command, std::less<>>& table() {
  static auto* t = new std::map<std::string, Command, std::less<>>();
  return *t;
}
}  // namespace

void register_command(std::string name, Command command) {
  std::lock_guard<std::mutex> l(g_m);
  table().insert_or_assign(std::move(name), std::move(command));
}

platform::CommandReply invoke_handler(platform::Shell& app, const platform::CommandCall& call) {
  Command command;
  {
    std::lock_guard<std::mutex> l(g_m);
    const auto it = table().find(call.name);
    if (it == table().end()) return std::unexpected(fmt::format("unknown command {}", call.name));
    command = it->second;
  }
  return command(app, call.args);
}

}  // namespace vorbellix::commands
