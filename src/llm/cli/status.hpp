#pragma once
// The last known state of each command-line agent used as a model (installed, signed in, with a
// key), recorded by the agents' sign-in code and read by the provider readiness checks. One value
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

inline constexpr std::array kAllTools{CliTool::Claude, CliTool::Codex, CliTool::Gemini};

// One agent's state. Not installed: every flag false and no account; `signed_in` and `with_key`
// are never both set; an account label only when signed in (and even then it may be absent).
// `signing_in` is filled in when a list is built, never stored.
struct CliStatus {
  bool installed = false;
  bool signed_in = false;
  bool signing_in = false;
  std::optional<std::string> account;
  bool with_key = false;
  bool operator==(const CliStatus&) const = default;
};

// "cli.claude", "cli.codex", "cli.gemini".
std::string_view provider_id(CliTool tool);
// "Claude Code", "Codex CLI", "Gemini CLI".
std::string_view tool_name(CliTool tool);
// The service whose account the tool signs into: "Claude", "ChatGPT", "Gemini".
std::string_view display_name(CliTool tool);
// "Anthropic", "OpenAI", "Google".
std::string_view maker(CliTool tool);
// "claude", "codex", "gemini".
std::string_view program(CliTool tool);
// The maker's guide to installing the tool.
std::string_view setup_url(CliTool tool);
std::optional<CliTool> tool_for(std::string_view provider_id);

class StatusCache {
 public:
  using Clock = std::chrono::steady_clock;

  // Replaces the tool's entry.
  void record_status(CliTool tool, CliStatus status, Clock::time_point at = Clock::now());
  // The tool's entry whatever its age.
  std::optional<CliStatus> cached_status(CliTool tool) const;
  // The tool's entry when it was stored less than `max_age` before `now` (whole seconds compared).
  std::optional<CliStatus> fresh_status(CliTool tool, Clock::time_point now, std::chrono::seconds max_age) const;

 private:
  struct Entry {
    CliStatus status;
    Clock::time_point at;
  };
  mutable std::mutex mutex_;
  std::array<std::optional<Entry>, 3> entries_;
};

// For the three agent ids: true while nothing is recorded for the tool, else installed and signed
// in. False for every other id.
bool tool_ready(const StatusCache& cache, std::string_view provider_id);

}  // namespace vorbellix::llm::cli
