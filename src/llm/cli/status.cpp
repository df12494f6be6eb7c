#include "llm/cli/status.hpp"

namespace vorbellix::llm::cli {

namespace {

struct ToolRow {
  CliTool tool;
  std::string_view provider_id;
  std::string_view tool_name;
  std::string_view display_name;
};

constexpr std::array kTools{
    ToolRow{CliTool::Claude, "cli.claude", "Claude Code", "Claude"},
    ToolRow{CliTool::Codex, "cli.codex", "Codex CLI", "ChatGPT"},
    ToolRow{CliTool::Gemini, "cli.gemini", "Gemini CLI", "Gemini"},
};

const ToolRow& row(CliTool tool) { return kTools[static_cast<std::size_t>(tool)]; }

}  // namespace

std::string_view provider_id(CliTool tool) { return row(tool).provider_id; }
std::string_view tool_name(CliTool tool) { return row(tool).tool_name; }
std::string_view display_name(CliTool tool) { return row(tool).display_name; }

std::optional<CliTool> tool_for(std::string_view id) {
  for (const auto& r : kTools)
    if (r.provider_id == id) return r.tool;
  return std::nullopt;
}

void StatusCache::record_status(CliTool tool, CliStatus status, std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mutex_);
  entries_[static_cast<std::size_t>(tool)] = Entry{std::move(status), at};
}

std::optional<CliStatus> StatusCache::cached_status(CliTool tool) const {
  std::lock_guard lock(mutex_);
  const auto& e = entries_[static_cast<std::size_t>(tool)];
  if (!e) return std::nullopt;
  return e->status;
}

bool tool_ready(const StatusCache& cache, std::string_view id) {
  const auto tool = tool_for(id);
  if (!tool) return false;
  const auto status = cache.cached_status(*tool);
  return !status || (status->installed && status->signed_in);
}

}  // namespace vorbellix::llm::cli
