#pragma once
// Sign-in state of the command-line agents: probing each tool (installed, signed in with an
// account of its maker's service, or with a key), the 60-second status cache in front of those
// probes, browser sign-ins watched until they end or reach their deadline, and sign-out.
//
// One value for the whole process (the application state owns it). The status cache and the set of
// tools signing in have a lock each, held only for one look-up, insertion or copy, never across a
// tool run.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "llm/cli/host.hpp"
#include "llm/cli/status.hpp"

namespace vorbellix::llm::cli::auth {

// The "authMethod" Claude Code reports for a sign-in with a Claude account.
inline constexpr std::string_view kClaudeAccountMethod = "claude.ai";

// The tool's state probed now: may run the tool once (bounded by `limit`); `signing_in` false.
CliStatus signed_in(CliTool tool, const ToolHost& host, std::chrono::milliseconds limit = std::chrono::seconds(10));

struct ToolState {
  CliTool tool;
  CliStatus status;
};

struct AuthOptions {
  std::chrono::milliseconds run_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds sign_in_deadline{std::chrono::seconds(300)};
  std::chrono::seconds fresh_for{60};
};

class Auth {
 public:
  Auth(std::shared_ptr<StatusCache> cache, std::shared_ptr<const ToolHost> host, AuthOptions options = {});
  // Stops the watches still running (their sign-in processes are killed) and waits for them.
  ~Auth();
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  const std::shared_ptr<StatusCache>& cache() const { return cache_; }
  const ToolHost& host() const { return *host_; }

  // Every tool in order, probed again unless its entry is younger than 60 s (or `force`); a tool
  // whose probe failed answers its older entry, and with none it is left out.
  std::vector<ToolState> probe(bool force);
  void remember_status(CliTool tool, CliStatus status);
  std::optional<CliStatus> cached_status(CliTool tool) const;

  bool is_signing_in(CliTool tool) const;
  // Starts the sign-in and watches it until it exits or the deadline passes, then probes the tool
  // again; a second request while one is watched starts nothing.
  void start_browser_sign_in(CliTool tool, std::filesystem::path program, std::vector<std::string> args);

  // Runs the tool's own sign-out and stores its state probed afterwards. Errors: "{} is not a
  // subscription", "{} is not installed", "Sign out of Gemini CLI with /auth inside it".
  std::expected<void, std::string> sign_out(std::string_view id);

 private:
  void watch(std::stop_token stop, CliTool tool, std::filesystem::path program, std::vector<std::string> args);
  void leave_signing_in(CliTool tool);
  bool probe_and_remember(CliTool tool);

  std::shared_ptr<StatusCache> cache_;
  std::shared_ptr<const ToolHost> host_;
  AuthOptions options_;
  mutable std::mutex signing_mutex_;
  std::vector<CliTool> signing_in_;
  struct Watch {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex watches_mutex_;
  std::vector<Watch> watches_;
};

}  // namespace vorbellix::llm::cli::auth
