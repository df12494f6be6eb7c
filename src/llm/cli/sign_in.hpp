#pragma once
// Helping the user install and sign in to a command-line agent: the agents' own sign-in runs in
// the background (one at a time per agent, at most 300 s), Gemini CLI's in a terminal through a
// small script, the set-up pages, and the sign-out. Whoever keeps the agents' status hands in what
// refreshes it once a watched sign-in has ended.
#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "llm/cli/status.hpp"

namespace vorbellix::llm::cli {

inline constexpr std::string_view kSignInScript = "vorbellix-gemini-sign-in.command";
inline constexpr auto kSignInLimit = std::chrono::seconds(300);
inline constexpr auto kSignOutLimit = std::chrono::seconds(10);
inline constexpr std::string_view kAuthTarget = "vorbellix_lib::llm::cli::auth";

// Runs once a watched sign-in of the agent has ended (the agent is no longer signing in).
using AfterSignIn = std::function<void(CliTool)>;

// The agent of a provider id, or the message "{id} is not a subscription".
[[nodiscard]] std::expected<CliTool, std::string> subscription_tool(std::string_view id);

// The agents that are signing in now; runs the sign-ins it starts on the task runtime's blocking
// pool. A sign-in still running when the object goes keeps what it marks until it ends.
class SignIns {
 public:
  // Starts `program args` unless a sign-in of the agent is still running (then false); `after`
  // runs when it has ended.
  bool start(CliTool tool, const std::filesystem::path& program, std::vector<std::string> args,
             std::chrono::seconds limit = kSignInLimit, AfterSignIn after = {});
  bool running(CliTool tool) const;

 private:
  struct Running {
    std::mutex m;
    std::array<bool, 3> tools{};
  };
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

// Runs the sign-in to its end or the limit (then logs "{id} sign-in was not finished in the
// browser" and kills it). Blocks.
void run_sign_in(CliTool tool, const std::filesystem::path& program, const std::vector<std::string>& args,
                 std::chrono::seconds limit);

// The three lines of the Gemini CLI sign-in script, the program path single-quoted.
std::string gemini_sign_in_script(const std::filesystem::path& program, const std::filesystem::path& shell);
// Writes the script (mode 0700) into a new private folder; its path.
[[nodiscard]] core::Result<std::filesystem::path> write_gemini_sign_in_script(const std::filesystem::path& program);

// Opens a script in a terminal window and returns once the terminal is on its way.
using TerminalOpener = std::function<core::Status(const std::filesystem::path& script)>;
TerminalOpener default_terminal_opener();

// The sign-in of a provider id: nothing when it started (or is running), else the message.
// `after` follows a watched sign-in (Claude Code, Codex CLI) once it has ended.
std::optional<std::string> sign_in(std::string_view id, const TerminalOpener& open_terminal, SignIns& sign_ins,
                                   AfterSignIn after = {});
// The agent's public set-up page.
[[nodiscard]] std::expected<std::string, std::string> setup_page(std::string_view id);
// The sign-out of a provider id (blocks while the agent signs out, at most 10 s; its outcome is not
// looked at): nothing, or the message.
std::optional<std::string> sign_out(std::string_view id);

}  // namespace vorbellix::llm::cli
