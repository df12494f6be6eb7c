#include "meeting/mcp.hpp"

#include <iostream>
#include <string>

#include "core/json.hpp"

namespace vorbellix::meeting::mcp {

// Until the meeting tools are served here, every request is answered "method not found" so that
// a client never waits on an answer.
int serve_stdio() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto msg = core::json::parse(line);
    if (!msg || !msg->is_object() || !msg->contains("id")) continue;
    core::json::Json reply = {{"jsonrpc", "2.0"},
                              {"id", (*msg)["id"]},
                              {"error", {{"code", -32601}, {"message", "Method not found"}}}};
    std::cout << core::json::compact(reply) << '\n' << std::flush;
  }
  return 0;
}

}  // namespace vorbellix::meeting::mcp
