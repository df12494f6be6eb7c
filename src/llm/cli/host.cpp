#include "llm/cli/host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/fs.hpp"
#include "core/log.hpp"

namespace vorbellix::llm::cli {

namespace {

constexpr std::string_view kRunTarget = "vorbellix_lib::llm::cli::run";
constexpr std::string_view kSystemPath = "/usr/bin:/bin:/usr/sbin:/sbin";
constexpr std::chrono::milliseconds kPollStep{25};

constexpr std::array<std::string_view, 4> kHomeFolders{".local/bin", ".codex/packages/standalone/current/bin",
                                                       ".npm-global/bin", ".bun/bin"};
constexpr std::array<std::string_view, 2> kSystemFolders{"/opt/homebrew/bin", "/usr/local/bin"};
constexpr std::array<const char*, 5> kBaseVariables{"HOME", "USER", "LOGNAME", "TMPDIR", "SHELL"};

bool is_regular(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// argv and envp for posix_spawn; the strings live as long as the value.
struct SpawnStrings {
  std::vector<std::string> texts;
  std::vector<char*> argv;
  std::vector<char*> envp;

  SpawnStrings(const std::filesystem::path& program, const std::vector<std::string>& args, const Environment& env) {
    texts.reserve(1 + args.size() + env.size());
    texts.push_back(program.string());
    for (const auto& a : args) texts.push_back(a);
    const std::size_t argc = texts.size();
    for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
    for (std::size_t i = 0; i < argc; ++i) argv.push_back(texts[i].data());
    argv.push_back(nullptr);
    for (std::size_t i = argc; i < texts.size(); ++i) envp.push_back(texts[i].data());
    envp.push_back(nullptr);
  }
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

std::expected<pid_t, std::string> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                        FileActions& actions) {
  SpawnStrings strings(program, args, tool_env(program));
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, strings.texts.front().c_str(), actions.get(), nullptr, strings.argv.data(),
                             strings.envp.data());
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return pid;
}

enum class WaitResult { Exited, Failed, TimedOut, Stopped };

// Polls the child every 25 ms; kills it (and reaps it) unless it exited by itself.
WaitResult wait_child(pid_t pid, std::chrono::milliseconds limit, const std::stop_token* stop, int* status_out) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (status_out) *status_out = status;
      return WaitResult::Exited;
    }
    WaitResult why = WaitResult::TimedOut;
    bool end = false;
    if (r < 0 && errno != EINTR) {
      why = WaitResult::Failed;
      end = true;
    } else if (stop && stop->stop_requested()) {
      why = WaitResult::Stopped;
      end = true;
    } else if (std::chrono::steady_clock::now() - start >= limit) {
      end = true;
    }
    if (end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return why;
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

std::filesystem::path make_work_folder() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string pattern = (tmp / "vorbellix-cli-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

std::string read_whole(const std::filesystem::path& p) {
  auto text = core::fs::read_file(p);
  return text ? *std::move(text) : std::string();
}

}  // namespace

Environment tool_env(const std::filesystem::path& program) {
  Environment env;
  for (const char* name : kBaseVariables)
    if (const char* v = std::getenv(name)) env.emplace_back(name, v);
  std::string path = program.parent_path().string();
  path += path.empty() ? "" : ":";
  path += kSystemPath;
  env.emplace_back("PATH", std::move(path));
  env.emplace_back("LANG", "en_US.UTF-8");
  env.emplace_back("NO_COLOR", "1");
  return env;
}

std::optional<std::filesystem::path> PosixToolHost::find_tool(std::string_view program) const {
  if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
  std::vector<std::filesystem::path> folders;
  if (const char* home = std::getenv("HOME"); home && *home)
    for (auto rel : kHomeFolders) folders.push_back(std::filesystem::path(home) / rel);
  for (auto dir : kSystemFolders) folders.emplace_back(dir);
  for (const auto& dir : folders) {
    auto candidate = dir / program;
    if (is_regular(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<RunOutcome> PosixToolHost::run_bounded(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit) const {
  const auto folder = make_work_folder();
  if (folder.empty()) return std::nullopt;
  const auto out_path = folder / "stdout.txt";
  const auto err_path = folder / "stderr.txt";
  std::optional<RunOutcome> outcome;
  {
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_addopen(actions.get(), 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_addchdir_np(actions.get(), folder.c_str());
    if (auto pid = spawn(program, args, actions)) {
      int status = 0;
      switch (wait_child(*pid, limit, nullptr, &status)) {
        case WaitResult::Exited:
          outcome = RunOutcome{read_whole(out_path), read_whole(err_path), WIFEXITED(status) && WEXITSTATUS(status) == 0};
          break;
        case WaitResult::TimedOut:
          core::log::warn(kRunTarget, "{} did not answer in time", program.string());
          break;
        case WaitResult::Failed:
        case WaitResult::Stopped: break;
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return outcome;
}

std::expected<bool, std::string> PosixToolHost::run_until(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args,
                                                          std::chrono::milliseconds deadline, std::stop_token stop) const {
  FileActions actions;
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  auto pid = spawn(program, args, actions);
  if (!pid) return std::unexpected(pid.error());
  return wait_child(*pid, deadline, &stop, nullptr) == WaitResult::Exited;
}

}  // namespace vorbellix::llm::cli
