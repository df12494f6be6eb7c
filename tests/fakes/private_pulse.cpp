/*
 * Runs a sound daemon as a child process inside a fresh temporary folder and tears both down
 * together. The constructor builds the folder, command line and environment, spawns the daemon,
 * then waits in two steps: first for the socket and the expected files, then for a pactl call that
 * succeeds. Both the daemon and the short-lived tools go through one spawn helper, and whoever
 * spawns a child must also reap it.
 */
#include "fakes/private_pulse.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "fakes/wait.hpp"

namespace vorbellix::testing {

namespace fs = std::filesystem;

namespace {

// Starts `args` with `env` (the caller's environment when empty), standard input from /dev/null and both
// outputs into `out`; the child's pid, or -1.
int spawn_pulse_tool(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& out) {
  // The pointers refer into the strings of args and env, which must stay unchanged until the spawn
  // returns. Each list ends with a null pointer, as exec requires.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Truncated on each spawn, so a log shared by several runs holds just the last one.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Has to follow the open of descriptor 1, since it copies whatever that descriptor refers to by
  // then.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Together with the process id this keeps folders apart, both within one test program and between
// programs running side by side: process 4242 gets vorbellix-pulse-4242-1, then
// vorbellix-pulse-4242-2.
std::atomic<int> pulse_serial{0};

}  // namespace

PrivatePulse::PrivatePulse(const std::function<std::vector<std::string>(const fs::path& dir)>& modules,
                           const std::vector<std::string>& made_files, int idle_exit_seconds) {
  using namespace std::chrono_literals;
  dir_ = fs::temp_directory_path() / ("vorbellix-pulse-" + std::to_string(::getpid()) + "-" + std::to_string(++pulse_serial));
  // A process id can come round again, so a folder left by an earlier run may bear this very name.
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "pulse");
  fs::permissions(dir_ / "run", fs::perms::owner_all);
  socket_ = dir_ / "native";
  std::vector<std::string> args{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=" + std::to_string(idle_exit_seconds), "--use-pid-file=no",
                                "--disable-shm=yes", "--realtime=no", "--high-priority=no", "--log-target=stderr",
                                "--log-level=error", "-L",
                                "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1"};
  // The callback runs after the folder exists, so it may already create things there. Its modules
  // load in the order returned, after the socket module.
  for (auto& m : modules(dir_)) {
    args.push_back("-L");
    args.push_back(std::move(m));
  }
  const std::vector<std::string> env{"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                     "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                     "PULSE_RUNTIME_PATH=" + (dir_ / "pulse").string(), "PATH=/usr/bin:/bin"};
  pid_ = spawn_pulse_tool(args, env, dir_ / "daemon.log");
  const auto started = [&] {
    if (!fs::exists(socket_)) return false;
    for (const auto& f : made_files)
      if (!fs::exists(dir_ / f)) return false;
    return true;
  };
  const bool up = pid_ > 0 && poll_until(30s, [&] {
    // A daemon that exits early is reaped here, and true ends the wait at once instead of after 30
    // seconds. Setting pid_ to -1 keeps ready_ false below and stops the destructor from
    // signalling a process id that may by then belong to another process.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return started();
  });
  // The socket appears before the modules after it are loaded. The daemon loads every module of its
  // command line before it serves its first client, so the first answer to pactl means all are in.
  if (up && pid_ > 0 && poll_until(30s, [&] { return pactl({"info"}) == 0; }, 50ms)) ready_ = true;
}

PrivatePulse::~PrivatePulse() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waits for the daemon to end before its folder is removed, so it can't write there during the
    // removal.
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

int run_tool(const std::vector<std::string>& args, const fs::path& out) {
  const char* path = std::getenv("PATH");
  // The child sees PATH and nothing else of the caller's environment.
  const int pid = spawn_pulse_tool(args, {std::string("PATH=") + (path ? path : "/usr/bin:/bin")}, out);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit status of 3 comes back as 3; a tool ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int PrivatePulse::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"pactl", "-s", server()};
  all.insert(all.end(), args.begin(), args.end());
  return run_tool(all, dir_ / "pactl.log");
}

}  // namespace vorbellix::testing
