#pragma once
// How the sign-in code reaches the command-line agents: finding a tool's program, running it
// with a hard time limit, and running a sign-in until it exits or its deadline passes. Every child
// gets the same small clean environment (the tool environment) and the null device as input.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorbellix::llm::cli {

// A finished bounded run: both output streams whole, and whether it exited normally with 0.
struct RunOutcome {
  std::string out;
  std::string err;
  bool success = false;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

class ToolHost {
 public:
  virtual ~ToolHost() = default;
  // The full path of the program in the tool folders, or none.
  virtual std::optional<std::filesystem::path> find_tool(std::string_view program) const = 0;
  // None when the run cannot be made, cannot be waited on or reaches the limit (it is killed).
  virtual std::optional<RunOutcome> run_bounded(const std::filesystem::path& program, const std::vector<std::string>& args,
                                                std::chrono::milliseconds limit) const = 0;
  // Runs the program with every standard stream on the null device until it exits (true) or the
  // deadline passes or `stop` is requested (false; the child is killed). The error is why it
  // could not be started.
  virtual std::expected<bool, std::string> run_until(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds deadline, std::stop_token stop) const = 0;
};

// The tool folders under HOME (".local/bin", ".codex/packages/standalone/current/bin",
// ".npm-global/bin", ".bun/bin"), then "/opt/homebrew/bin" and "/usr/local/bin"; children run in a
// fresh work folder with HOME, USER, LOGNAME, TMPDIR and SHELL copied, PATH made of the program's
// folder and the system folders, LANG "en_US.UTF-8" and NO_COLOR "1".
class PosixToolHost final : public ToolHost {
 public:
  std::optional<std::filesystem::path> find_tool(std::string_view program) const override;
  std::optional<RunOutcome> run_bounded(const std::filesystem::path& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds limit) const override;
  std::expected<bool, std::string> run_until(const std::filesystem::path& program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds deadline, std::stop_token stop) const override;
};

// The environment of a child of `program`, as PosixToolHost gives it.
Environment tool_env(const std::filesystem::path& program);

}  // namespace vorbellix::llm::cli
