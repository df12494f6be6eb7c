#pragma once
// A child process of a command-line agent or a helper: started in its own process group with
// exactly the environment given, its output straight into files, and waited for with a deadline.
// Dropping a `Child` that is still running kills its whole group, so nothing it started outlives
// the run that owns it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::llm::cli {

using Env = std::vector<std::pair<std::string, std::string>>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  Env env;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool stdin_pipe = false;  // else standard input is the null device
};

class Child {
 public:
  [[nodiscard]] static core::Result<Child> spawn(const SpawnSpec& spec);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Writes all of `text` into the child's standard input and closes it, unless the deadline
  // passes first (then false; the pipe is left open). A child that exits early is no error.
  [[nodiscard]] core::Result<bool> write_stdin(std::string_view text, const Deadline& deadline);
  // Waits for the exit until the deadline: the exit's success (status 0), or nothing when the
  // deadline came first.
  [[nodiscard]] core::Result<std::optional<bool>> wait(const Deadline& deadline);
  // Kills the whole group and reaps the child.
  void kill_group();
  bool running() const { return running_; }

 private:
  Child(pid_t pid, int pidfd, int stdin_fd) : pid_(pid), pidfd_(pidfd), stdin_fd_(stdin_fd) {}
  [[nodiscard]] core::Result<bool> write_all(std::string_view text, const Deadline& deadline);
  // Reaps the child when it has exited.
  std::optional<bool> try_reap();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  bool running_ = true;
};

// Milliseconds left until the deadline (-1: none), at most `cap` when given.
int poll_timeout(const Deadline& deadline, std::optional<int> cap = std::nullopt);

}  // namespace vorbellix::llm::cli
