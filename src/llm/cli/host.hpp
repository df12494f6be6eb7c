#pragma once
// How the status probes reach the command-line agents: finding a tool's program and running it
// with a hard time limit. The application uses the tool folders and the login shell's search path
// (tools.hpp); tests and benchmarks stand in their own.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/cli/tools.hpp"

namespace vorbellix::llm::cli {

class ToolHost {
 public:
  virtual ~ToolHost() = default;
  // The full path of the program, or none.
  virtual std::optional<std::filesystem::path> find_tool(std::string_view program) const = 0;
  // None when the run cannot be made or reaches the limit (it is killed).
  virtual std::optional<Outcome> run_bounded(const std::filesystem::path& program, const std::vector<std::string>& args,
                                             std::chrono::seconds limit) const = 0;
};

// find_tool, and run_bounded with the agent child environment of the program.
class SystemToolHost final : public ToolHost {
 public:
  std::optional<std::filesystem::path> find_tool(std::string_view program) const override;
  std::optional<Outcome> run_bounded(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     std::chrono::seconds limit) const override;
};

}  // namespace vorbellix::llm::cli
