#include "meeting/mcp.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

namespace vorbellix::meeting::mcp {
namespace {

// Runs the server on `input` in place of standard input and gives what it wrote.
std::string serve_on(const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  auto* const old_in = std::cin.rdbuf(in.rdbuf());
  auto* const old_out = std::cout.rdbuf(out.rdbuf());
  const int code = serve_stdio();
  std::cin.rdbuf(old_in);
  std::cout.rdbuf(old_out);
  EXPECT_EQ(code, 0);
  return out.str();
}

// A client's hostile lines neither stop the server nor get held whole; the request after them is
// still answered.
TEST(McpTransport, HostileLinesLeaveTheNextRequestAnswered) {
  struct Row {
    const char* name;
    std::string line;
  };
  const Row rows[] = {
      {"a request longer than 1 MiB", R"({"id":1,"method":"ping","pad":")" + std::string(2 << 20, 'a') + "\"}\n"},
      {"an id nested 100,000 deep", R"({"method":"ping","id":)" + std::string(100000, '[') + "\n"},
      {"a line that is not JSON", "not json\n"},
  };
  const std::string answer = R"({"error":{"code":-32601,"message":"Method not found"},"id":2,"jsonrpc":"2.0"})"
                             "\n";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(serve_on(r.line + R"({"id":2,"method":"ping"})" + "\n"), answer);
  }
}

}  // namespace
}  // namespace vorbellix::meeting::mcp
