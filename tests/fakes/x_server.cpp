/*
 * Gives a test a display: either a real Xvfb process or a socket that imitates a hung server. Both
 * constructors save the old DISPLAY and set the new one as their last step, so a start that fails
 * leaves the environment as it was and puts its reason in failure_. The destructors end the
 * process or remove the socket, then restore the saved DISPLAY, or unset it if there was none. Two
 * objects that overlap must go in reverse order of creation, or DISPLAY ends up naming a dead one.
 */
#include "fakes/x_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vorbellix::testing {

PrivateXServer::PrivateXServer() {
  if (const char* d = std::getenv("DISPLAY")) saved_display_ = d;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Both ends are close-on-exec; only descriptor 3 survives into the server.
    if (fds[1] == 3) ::fcntl(3, F_SETFD, 0);
    else ::dup2(fds[1], 3);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    failure_ = "fork failed";
    return;
  }
  std::string number;
  // One byte per turn up to the line feed: "9", "9", "\n" make ":99". The 20 seconds hold for each
  // byte, and a child that dies closes the pipe, so read returns 0 and ends the wait early.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) break;
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    failure_ = "Xvfb did not start (is the xvfb package installed?)";
    return;
  }
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
}

PrivateXServer::~PrivateXServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (saved_display_) ::setenv("DISPLAY", saved_display_->c_str(), 1);
  else ::unsetenv("DISPLAY");
}

namespace {
// Whether anything answers a connect to the abstract or the file socket of display n.
bool display_in_use(int n) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
  if (::access(path.c_str(), F_OK) == 0) return true;
  if (::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) return true;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // No socket to ask with: the number counts as taken.
  if (fd < 0) return true;
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // An abstract name starts with a zero byte, here left by the zeroed struct, and its length is
  // exact: the 19 characters for X500 give the offset plus 20.
  std::memcpy(un.sun_path + 1, path.data(), path.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&un), len) == 0;
  ::close(fd);
  return taken;
}
}  // namespace

SilentXServer::SilentXServer() {
  if (const char* d = std::getenv("DISPLAY")) saved_display_ = d;
  // Made as X servers expect it when missing: open to all, sticky (the umask would narrow mkdir's mode).
  if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
  for (int n = 500; n < 600 && fd_ < 0; ++n) {
    if (display_in_use(n)) continue;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
    // Connections wait in the queue: the kernel completes them, nobody ever reads.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&un), sizeof un) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      continue;
    }
    // Set only after bind and listen succeed, so the destructor unlinks only a socket this object
    // made.
    fd_ = fd;
    path_ = path;
    display_ = ":" + std::to_string(n);
  }
  if (fd_ < 0) {
    failure_ = "no free display number for a silent X server under /tmp/.X11-unix";
    return;
  }
  ::setenv("DISPLAY", display_.c_str(), 1);
}

SilentXServer::~SilentXServer() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  if (saved_display_) ::setenv("DISPLAY", saved_display_->c_str(), 1);
  else ::unsetenv("DISPLAY");
}

}  // namespace vorbellix::testing
