#pragma once
// Command-line coding agents (Claude Code, Codex CLI, Gemini CLI) as language models: each request
// runs the agent once in a fresh private work folder, with its tools off or read-only and its
// saved sessions, rule files and user configuration left out where the agent allows, and reads
// the answer from its machine-readable output.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/catalog/server.hpp"
#include "llm/cli/run.hpp"
#include "llm/cli/status.hpp"
#include "llm/cli/tools.hpp"
#include "llm/provider.hpp"

namespace vorbellix::llm::cli {

// What one run hands the agent.
struct Invocation {
  std::vector<std::string> args;
  Env extra_env;
  std::string stdin_text;
};
// The arguments, extra environment and standard input for a request; files are named by their
// full path inside `folder`.
Invocation invocation(CliTool tool, const CompletionRequest& request, const std::filesystem::path& folder, bool streaming);

// The agent's answer (untrimmed) from its outcome, or the failure it reports.
[[nodiscard]] LlmResult<std::string> read_answer(CliTool tool, const Outcome& outcome, const std::filesystem::path& folder);

// One run: find the agent, prepare the folder, run it under the agent's gate, read and trim the
// answer; the folder is removed on every path.
[[nodiscard]] LlmResult<std::string> run_cli(CliTool tool, const CompletionRequest& request, const DeltaFn* on_delta,
                                             run::Gates& gates);

// The agent's models: Codex CLI's own listing, else the saved server catalog, else built in.
std::vector<ModelInfo> list_models(CliTool tool);
// The subscription models of the tool's vendor in a catalog (at most 100).
std::vector<ModelInfo> catalog_models(CliTool tool, const catalog::server::Catalog& catalog);
// Codex CLI's "debug models" output read as a model list.
std::vector<ModelInfo> codex_listing(std::string_view output);
std::vector<ModelInfo> builtin_models(CliTool tool);

class CliProvider final : public LlmProvider {
 public:
  // Runs under gates of its own.
  explicit CliProvider(CliTool tool) : tool_(tool), own_gates_(std::make_unique<run::Gates>()), gates_(*own_gates_) {}
  // Runs under `gates`, which must outlive the provider.
  CliProvider(CliTool tool, run::Gates& gates) : tool_(tool), gates_(gates) {}
  std::string_view id() const override { return provider_id(tool_); }
  std::string display_name() const override { return std::string(cli::display_name(tool_)); }
  bool requires_api_key() const override { return false; }
  [[nodiscard]] LlmResult<std::vector<ModelInfo>> list_models() const override { return cli::list_models(tool_); }
  [[nodiscard]] LlmResult<std::string> complete(const CompletionRequest& request) const override {
    return run_cli(tool_, request, nullptr, gates_);
  }
  // Claude Code streams its pieces; the other two hand on the whole answer once.
  [[nodiscard]] LlmResult<std::string> stream(const CompletionRequest& request, const DeltaFn& on_delta) const override;

 private:
  CliTool tool_;
  std::unique_ptr<run::Gates> own_gates_;
  run::Gates& gates_;
};

}  // namespace vorbellix::llm::cli
