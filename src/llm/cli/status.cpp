/*
 * Keeps the fixed facts about the three agents in one table and the last recorded state of each in
 * a mutex-guarded cache. Both are indexed by the enum value. Readiness joins them: an id is looked
 * up in the table, then its cached state decides.
 */
#include "llm/cli/status.hpp"

namespace vorbellix::llm::cli {

namespace {

struct ToolRow {
  CliTool tool;
  std::string_view provider_id;
  std::string_view tool_name;
  std::string_view display_name;
  std::string_view maker;
  std::string_view program;
  std::string_view setup_url;
};

// The rows must stand in the order of the enum values, because row() indexes without comparing
// `tool`: Codex is 1 and so reads the second row.
constexpr std::array kTools{
    ToolRow{CliTool::Claude, "cli.claude", "Claude Code", "Claude", "Anthropic", "claude",
            "https://code.claude.com/docs/en/setup"},
    ToolRow{CliTool::Codex, "cli.codex", "Codex CLI", "ChatGPT", "OpenAI", "codex", "https://developers.openai.com/codex/cli"},
    ToolRow{CliTool::Gemini, "cli.gemini", "Gemini CLI", "Gemini", "Google", "gemini",
            "https://geminicli.com/docs/get-started/installation"},
};

const ToolRow& row(CliTool tool) { return kTools[static_cast<std::size_t>(tool)]; }

}  // namespace

std::string_view provider_id(CliTool tool) { return row(tool).provider_id; }
std::string_view tool_name(CliTool tool) { return row(tool).tool_name; }
std::string_view display_name(CliTool tool) { return row(tool).display_name; }
std::string_view maker(CliTool tool) { return row(tool).maker; }
std::string_view program(CliTool tool) { return row(tool).program; }
std::string_view setup_url(CliTool tool) { return row(tool).setup_url; }

std::optional<CliTool> tool_for(std::string_view id) {
  for (const auto& r : kTools)
    if (r.provider_id == id) return r.tool;
  return std::nullopt;
}

void StatusCache::record_status(CliTool tool, CliStatus status, Clock::time_point at) {
  // Cleared on the by-value copy, so a caller may pass a status taken from a built list without
  // this passing flag being stored.
  status.signing_in = false;
  std::lock_guard lock(mutex_);
  entries_[static_cast<std::size_t>(tool)] = Entry{std::move(status), at};
}

std::optional<CliStatus> StatusCache::cached_status(CliTool tool) const {
  std::lock_guard lock(mutex_);
  const auto& e = entries_[static_cast<std::size_t>(tool)];
  if (!e) return std::nullopt;
  // Returns a copy made under the lock, so the caller can keep it while another thread replaces
  // the entry.
  return e->status;
}

std::optional<CliStatus> StatusCache::fresh_status(CliTool tool, Clock::time_point now, std::chrono::seconds max_age) const {
  std::lock_guard lock(mutex_);
  const auto& e = entries_[static_cast<std::size_t>(tool)];
  if (!e) return std::nullopt;
  // Fractions are cut off: with a `max_age` of 60 s, an entry 59.9 s old counts as 59 and is
  // fresh, while one of 60 s is not. An entry stamped later than `now` counts as age 0. A
  // `max_age` of zero yields nothing.
  const auto age = now > e->at ? std::chrono::duration_cast<std::chrono::seconds>(now - e->at) : std::chrono::seconds(0);
  if (age >= max_age) return std::nullopt;
  return e->status;
}

bool tool_ready(const StatusCache& cache, std::string_view id) {
  const auto tool = tool_for(id);
  if (!tool) return false;
  const auto status = cache.cached_status(*tool);
  // An unrecorded agent counts as ready, so a provider is not refused before its first status
  // check.
  return !status || (status->installed && status->signed_in);
}

}  // namespace vorbellix::llm::cli
