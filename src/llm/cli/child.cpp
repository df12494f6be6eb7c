/*
 * Starts a program with posix_spawn in a process group of its own, feeds its standard input
 * through a pipe and waits for its exit against a deadline. The expected order is spawn,
 * write_stdin, then wait. running_ stays true until the child is reaped and guards kill_group,
 * because a reaped pid may be given to another process. Exits are noticed through a process
 * descriptor that poll can watch; where there is none, writing and waiting wake every 25 ms
 * instead.
 */
#include "llm/cli/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorbellix::llm::cli {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Resetting to -1 makes a second call harmless, so the destructor cannot close a number that has
// since been reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

int poll_timeout(const Deadline& deadline, std::optional<int> cap) {
  if (!deadline) return cap.value_or(-1);
  // Rounding up turns 0.4 ms left into 1, not 0, which would make the callers spin until the
  // deadline. With 3000 ms left and a cap of 25 the answer is 25; a passed deadline gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
  long long ms = left < 0 ? 0 : left;
  if (cap && ms > *cap) ms = *cap;
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

core::Result<Child> Child::spawn(const SpawnSpec& spec) {
  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps the child from inheriting the write end of its own input, which would stop
  // it from ever seeing end of file. The copy made on descriptor 0 does not carry the flag.
  if (spec.stdin_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return core::fail(errno_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec.stdout_fd, 1);
  if (spec.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec.stderr_fd, 2);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: the deadline kills whatever the agent started too.
  posix_spawnattr_setpgroup(&attr, 0);
  // Ignored signals and the signal mask both survive exec, so SIGPIPE is put back to its default
  // and the mask emptied, whatever this process uses.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text;
  argv_text.push_back(spec.program.string());
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete, since growing the vector could move the
  // strings. The environment below follows the same order.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : spec.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv_text[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // With the read end closed here, writing after the child has gone fails with EPIPE.
  close_fd(pipe_fds[0]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    close_fd(pipe_fds[1]);
    return core::fail(errno_text(rc));
  }
  // A failure leaves -1, which selects the timed fallback in write_all and wait.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return Child(pid, pidfd, pipe_fds[1]);
}

// The source is left not running and without descriptors, so its destructor neither kills the
// child nor closes anything.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)), stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      running_(std::exchange(o.running_, false)) {}

Child::~Child() {
  if (running_) kill_group();
  close_fd(stdin_fd_);
  close_fd(pidfd_);
}

// Nothing means not reaped yet. True is exit status 0; false is another status, death by signal,
// or a child already reaped elsewhere, whose status is lost.
std::optional<bool> Child::try_reap() {
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0 && errno == ECHILD) {
    running_ = false;
    return false;
  }
  if (r != pid_) return std::nullopt;
  running_ = false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

core::Result<bool> Child::write_stdin(std::string_view text, const Deadline& deadline) {
  if (stdin_fd_ < 0) return true;
  // A reader that went away must not take this process down with SIGPIPE: the signal is held on
  // this thread while writing and taken back afterwards.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  auto result = write_all(text, deadline);
  const timespec zero{0, 0};
  // Takes any pending SIGPIPE off this thread before the old mask returns, as unblocking would
  // otherwise deliver it.
  while (::sigtimedwait(&pipe_signal, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

core::Result<bool> Child::write_all(std::string_view text, const Deadline& deadline) {
  // On a non-blocking pipe a full buffer gives EAGAIN and leads to the poll below, where the
  // deadline can be kept.
  const int flags = ::fcntl(stdin_fd_, F_GETFL);
  ::fcntl(stdin_fd_, F_SETFL, flags | O_NONBLOCK);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) break;  // the agent stopped reading; its answer tells the rest
    if (n < 0 && errno != EAGAIN) return core::fail(errno_text(errno));
    pollfd fds[2] = {{stdin_fd_, POLLOUT, 0}, {pidfd_, POLLIN, 0}};
    const int ready = ::poll(fds, pidfd_ >= 0 ? 2 : 1, poll_timeout(deadline, pidfd_ >= 0 ? std::nullopt : std::optional(25)));
    if (ready < 0 && errno != EINTR) return core::fail(errno_text(errno));
    if (ready == 0 && deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    if (pidfd_ >= 0 && (fds[1].revents & POLLIN) != 0) break;  // exited without reading it all
  }
  // Closing gives the child its end of input; the early exits from the loop come here too.
  close_fd(stdin_fd_);
  return true;
}

core::Result<std::optional<bool>> Child::wait(const Deadline& deadline) {
  while (true) {
    // The exit is checked before the deadline, so a child already finished when time runs out
    // still reports its result.
    if (auto done = try_reap()) return done;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::optional<bool>();
    if (pidfd_ >= 0) {
      pollfd fd{pidfd_, POLLIN, 0};
      if (::poll(&fd, 1, poll_timeout(deadline)) < 0 && errno != EINTR) return core::fail(errno_text(errno));
    } else {
      // Without process descriptors the exit is asked for every 25 ms.
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, poll_timeout(deadline, 25));
    }
  }
}

// The negative pid addresses the whole group, whose number equals the child's pid because spawn
// asked for group 0. The blocking waitpid then reaps the child.
void Child::kill_group() {
  if (!running_) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  running_ = false;
}

}  // namespace vorbellix::llm::cli
