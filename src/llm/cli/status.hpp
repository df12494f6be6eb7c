#pragma once
// The last known state of each command-line agent used as a model (installed, signed in, signing
// in), recorded by the agents' sign-in code and read by the provider readiness checks. One value
// for the whole process, owned by the application state and handed to its readers.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::llm::cli {

enum class CliTool : std::uint8_t { Claude = 0, Codex = 1, Gemini = 2 };

struct CliStatus {
  bool installed = false;
  bool signed_in = false;
  bool signing_in = false;
  std::string account;
  std::string detail;
  bool operator==(const CliStatus&) const = default;
};

// "cli.claude", "cli.codex", "cli.gemini".
std::string_view provider_id(CliTool tool);
// "Claude Code", "Codex CLI", "Gemini CLI".
std::string_view tool_name(CliTool tool);
// "Claude", "ChatGPT", "Gemini".
std::string_view display_name(CliTool tool);
std::optional<CliTool> tool_for(std::string_view provider_id);

class StatusCache {
 public:
  void record_status(CliTool tool, CliStatus status, std::chrono::system_clock::time_point at);
  std::optional<CliStatus> cached_status(CliTool tool) const;

 private:
  struct Entry {
    CliStatus status;
    std::chrono::system_clock::time_point at;
  };
  mutable std::mutex mutex_;
  std::array<std::optional<Entry>, 3> entries_;
};

// For the three agent ids: true while nothing is recorded for the tool, else installed and signed
// in. False for every other id.
bool tool_ready(const StatusCache& cache, std::string_view provider_id);

}  // namespace vorbellix::llm::cli
