#pragma once
// Xlib's XOpenDisplay and every round trip after it wait on the server with no time-out: a hung X
// server (one whose socket still accepts) would hold the calling thread for ever. These bound the
// wait: the server is first asked for a connection set-up on a connection of our own, and a
// connection that Xlib then holds can be shut down at a deadline, which ends any call waiting on it
// with an I/O error.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vorbellix::platform::linux_x11 {

// Where a DISPLAY name connects: a local socket (abstract name first, then the file, as libxcb
// tries them) or a TCP host and port. Nothing for a name that does not parse.
struct XAddress {
  std::string host;  // empty or "unix": the local socket
  int display = 0;
  std::string socket_path;  // a full path given in the name ("/path/to/socket:0"), else empty
};
std::optional<XAddress> parse_x_display(std::string_view name);

// Waits at most `limit` for the server of `name` to answer a connection set-up (with any answer:
// accepted, refused or asking for authentication). A display nobody listens on is not waited for
// and counts as answered: opening it fails at once on its own. The error names the display, the
// limit and the fix.
[[nodiscard]] std::expected<void, std::string> await_x_server(std::string_view name, std::chrono::milliseconds limit);

// Shuts the connection `fd` down unless disarmed within `limit`.
class ConnectionDeadline {
 public:
  ConnectionDeadline(int fd, std::chrono::milliseconds limit);
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;
  // Stops the watch; true when the deadline had already shut the connection down.
  bool disarm();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  bool fired_ = false;
  std::jthread watch_;
};

// "the X display :5 did not answer within 2s ..." with the fix.
std::string x_server_silent_text(std::string_view name, std::chrono::milliseconds limit);

}  // namespace vorbellix::platform::linux_x11
