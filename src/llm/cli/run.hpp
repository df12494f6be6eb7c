#pragma once
// One run of a command-line agent as a child: at most two runs per agent at a time, output into
// files of the run's work folder, standard input written within the run's deadline, the whole
// process group killed when the deadline passes; and the readers of what the agents write.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/cli/status.hpp"
#include "llm/cli/tools.hpp"
#include "llm/provider.hpp"

namespace vorbellix::llm::cli::run {

// A counting gate: a run holds one permit from before its output files exist until its outcome
// has been read.
class Gate {
 public:
  explicit Gate(int permits = 2) : available_(permits) {}
  void acquire();
  void release();
  int available() const;
  int waiting() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int available_;
  int waiting_ = 0;
};

class Permit {
 public:
  explicit Permit(Gate& gate) : gate_(gate) { gate_.acquire(); }
  ~Permit() { gate_.release(); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  Gate& gate_;
};

// One gate per agent, two permits each. The application's language-model state holds the gates its
// providers share; a provider made without them has gates of its own.
class Gates {
 public:
  Gate& of(CliTool tool) { return gates_[static_cast<std::size_t>(tool)]; }

 private:
  std::array<Gate, 3> gates_{Gate(2), Gate(2), Gate(2)};
};

// The error for an agent's failure text: a sign-in word makes it Unauthorized (with the display
// name), anything else a provider error with the text's first 300 characters.
LlmError classify_failure(std::string_view display_name, std::string_view text);
// The failure read from an agent's standard error: its first "ERROR:" line, else its first
// non-blank line, else "no answer".
LlmError cli_failure(CliTool tool, std::string_view stderr_text);
// The text piece of one stream-json line of Claude Code, if it carries one.
std::optional<std::string> parse_stream_json(std::string_view line);

struct ChildRun {
  CliTool tool = CliTool::Claude;
  std::filesystem::path program;
  std::vector<std::string> args;
  Env env;  // the whole environment of the child
  std::string stdin_text;
  std::filesystem::path folder;
  std::uint64_t timeout_ms = 0;
  const DeltaFn* on_delta = nullptr;  // streaming: each piece of stdout.txt's stream-json lines
};

// Runs the child in the work folder under one permit of `gate`. The deadline counts from the
// start of the child and covers writing its input too.
[[nodiscard]] LlmResult<Outcome> spawn_and_wait(const ChildRun& run, Gate& gate);

}  // namespace vorbellix::llm::cli::run
