#include "meeting/mcp.hpp"

#include <cstddef>
#include <iostream>
#include <string>

#include "core/json.hpp"

namespace vorbellix::meeting::mcp {

namespace {

// Far above any request the tools take; an endless line must not be held whole.
constexpr std::size_t kMaxMessage = 1 << 20;

enum class Read { Line, TooLong, End };

// Reads up to the next line feed into `line`; a longer line than `cap` is read to its end without
// being kept.
Read read_line(std::streambuf& in, std::string& line, std::size_t cap) {
  line.clear();
  bool too_long = false;
  for (;;) {
    const auto c = in.sbumpc();
    if (c == std::char_traits<char>::eof()) return too_long ? Read::TooLong : line.empty() ? Read::End : Read::Line;
    if (c == '\n') return too_long ? Read::TooLong : Read::Line;
    if (too_long) continue;
    if (line.size() == cap) {
      too_long = true;
      std::string().swap(line);
      continue;
    }
    line.push_back(std::char_traits<char>::to_char_type(c));
  }
}

}  // namespace

// Until the meeting tools are served here, every request is answered "method not found" so that
// a client never waits on an answer.
int serve_stdio() {
  std::string line;
  for (;;) {
    const Read got = read_line(*std::cin.rdbuf(), line, kMaxMessage);
    if (got == Read::End) break;
    if (got == Read::TooLong) continue;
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
