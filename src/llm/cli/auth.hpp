#pragma once
// Sign-in state of the command-line agents: probing each tool (installed, signed in with an
// account of its maker's service, or with a key) and the 60-second status cache in front of those
// probes. Which agents are signing in comes from the sign-ins (sign_in.hpp); a sign-in or
// sign-out ends with `refresh` of the tool.
//
// One value for the whole process (the application state owns it). The status cache has its own
// lock, held only for one look-up, insertion or copy, never across a tool run.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "llm/cli/host.hpp"
#include "llm/cli/sign_in.hpp"
#include "llm/cli/status.hpp"

namespace vorbellix::llm::cli::auth {

// The "authMethod" Claude Code reports for a sign-in with a Claude account.
inline constexpr std::string_view kClaudeAccountMethod = "claude.ai";

// The tool's state probed now: may run the tool once (bounded by `limit`); `signing_in` false.
CliStatus signed_in(CliTool tool, const ToolHost& host, std::chrono::seconds limit = std::chrono::seconds(10));

struct ToolState {
  CliTool tool;
  CliStatus status;
};

struct AuthOptions {
  std::chrono::seconds run_limit{10};
  std::chrono::seconds fresh_for{60};
};

class Auth {
 public:
  // With sign-ins of its own.
  Auth(std::shared_ptr<StatusCache> cache, std::shared_ptr<const ToolHost> host, AuthOptions options = {});
  // With the sign-ins of `sign_ins`, which must outlive it.
  Auth(std::shared_ptr<StatusCache> cache, std::shared_ptr<const ToolHost> host, AuthOptions options,
       SignIns& sign_ins);
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  const std::shared_ptr<StatusCache>& cache() const { return cache_; }
  const ToolHost& host() const { return *host_; }
  SignIns& sign_ins() const { return sign_ins_; }

  // Every tool in order, probed again unless its entry is younger than 60 s (or `force`); a tool
  // whose probe failed answers its older entry, and with none it is left out.
  std::vector<ToolState> probe(bool force);
  void remember_status(CliTool tool, CliStatus status);
  std::optional<CliStatus> cached_status(CliTool tool) const;
  bool is_signing_in(CliTool tool) const { return sign_ins_.running(tool); }

  // Probes the tool now and stores its state; false when the probe failed (nothing is stored).
  bool refresh(CliTool tool) const;
  // `refresh` as the end of a watched sign-in; it holds the cache and the host, so it may outlive
  // this value.
  AfterSignIn refresher() const;

 private:
  std::shared_ptr<StatusCache> cache_;
  std::shared_ptr<const ToolHost> host_;
  AuthOptions options_;
  SignIns own_sign_ins_;
  SignIns& sign_ins_;
};

}  // namespace vorbellix::llm::cli::auth
