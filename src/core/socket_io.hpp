#pragma once
// Writing a whole message to a socket.
#include <sys/socket.h>

#include <cerrno>
#include <string_view>

namespace vorbellix::core {

// Sends all of `bytes`, resuming after interruptions; false once the socket fails or times out. No
// SIGPIPE when the other end is gone: the write fails instead.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vorbellix::core
