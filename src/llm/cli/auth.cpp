#include "llm/cli/auth.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"

namespace vorbellix::llm::cli::auth {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::llm::cli::auth";

CliStatus installed_only() {
  CliStatus s;
  s.installed = true;
  return s;
}

CliStatus claude_status(const RunOutcome& run) {
  CliStatus s = installed_only();
  auto doc = core::json::parse(run.out);
  if (!doc || !doc->is_object()) return s;
  const auto logged = doc->find("loggedIn");
  if (logged == doc->end() || !logged->is_boolean() || !logged->get<bool>()) return s;
  const auto method = doc->find("authMethod");
  if (method != doc->end() && method->is_string() && method->get<std::string>() == kClaudeAccountMethod) {
    s.signed_in = true;
    if (const auto kind = doc->find("subscriptionType"); kind != doc->end() && kind->is_string())
      s.account = kind->get<std::string>();
  } else {
    s.with_key = true;
  }
  return s;
}

CliStatus codex_status(const RunOutcome& run) {
  CliStatus s = installed_only();
  const std::string text = run.out + "\n" + run.err;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("Logged in") == std::string_view::npos) continue;
    if (line.find("ChatGPT") != std::string_view::npos) {
      s.signed_in = true;
      s.account = "ChatGPT";
    } else {
      s.with_key = true;
    }
    break;
  }
  return s;
}

CliStatus gemini_status() {
  CliStatus s = installed_only();
  const char* home = std::getenv("HOME");
  if (!home) return s;
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::path(home) / ".gemini/oauth_creds.json", ec)) {
    s.signed_in = true;
    s.account = "Google";
  }
  return s;
}

}  // namespace

CliStatus signed_in(CliTool tool, const ToolHost& host, std::chrono::milliseconds limit) {
  const auto path = host.find_tool(program(tool));
  if (!path) return CliStatus{};
  switch (tool) {
    case CliTool::Claude: {
      auto run = host.run_bounded(*path, {"auth", "status", "--json"}, limit);
      return run ? claude_status(*run) : installed_only();
    }
    case CliTool::Codex: {
      auto run = host.run_bounded(*path, {"login", "status"}, limit);
      return run ? codex_status(*run) : installed_only();
    }
    case CliTool::Gemini: break;
  }
  return gemini_status();
}

Auth::Auth(std::shared_ptr<StatusCache> cache, std::shared_ptr<const ToolHost> host, AuthOptions options)
    : cache_(std::move(cache)), host_(std::move(host)), options_(options) {}

Auth::~Auth() {
  std::vector<Watch> watches;
  {
    std::lock_guard lock(watches_mutex_);
    watches.swap(watches_);
  }
  for (auto& w : watches) w.thread.request_stop();
}

void Auth::remember_status(CliTool tool, CliStatus status) { cache_->record_status(tool, std::move(status)); }

std::optional<CliStatus> Auth::cached_status(CliTool tool) const { return cache_->cached_status(tool); }

bool Auth::probe_and_remember(CliTool tool) {
  try {
    remember_status(tool, signed_in(tool, *host_, options_.run_limit));
    return true;
  } catch (const std::exception& e) {
    core::log::warn(kTarget, "the {} status probe failed: {}", provider_id(tool), e.what());
    return false;
  }
}

std::vector<ToolState> Auth::probe(bool force) {
  std::vector<ToolState> out;
  for (const CliTool tool : kAllTools) {
    const bool fresh = !force && cache_->fresh_status(tool, StatusCache::Clock::now(), options_.fresh_for).has_value();
    if (!fresh) (void)probe_and_remember(tool);
    auto status = cache_->cached_status(tool);
    if (!status) continue;
    status->signing_in = is_signing_in(tool);
    out.push_back(ToolState{tool, std::move(*status)});
  }
  return out;
}

bool Auth::is_signing_in(CliTool tool) const {
  std::lock_guard lock(signing_mutex_);
  return std::find(signing_in_.begin(), signing_in_.end(), tool) != signing_in_.end();
}

void Auth::leave_signing_in(CliTool tool) {
  std::lock_guard lock(signing_mutex_);
  std::erase(signing_in_, tool);
}

void Auth::start_browser_sign_in(CliTool tool, std::filesystem::path program, std::vector<std::string> args) {
  if (is_signing_in(tool)) return;
  {
    std::lock_guard lock(signing_mutex_);
    signing_in_.push_back(tool);
  }
  std::lock_guard lock(watches_mutex_);
  // Finished watches are joined and dropped here, so the list holds only running ones and the new one.
  std::erase_if(watches_, [](const Watch& w) { return w.done->load(std::memory_order_acquire); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, tool, done, program = std::move(program), args = std::move(args)](std::stop_token stop) mutable {
    watch(stop, tool, std::move(program), std::move(args));
    done->store(true, std::memory_order_release);
  });
  watches_.push_back(Watch{std::move(done), std::move(thread)});
}

void Auth::watch(std::stop_token stop, CliTool tool, std::filesystem::path program, std::vector<std::string> args) {
  auto ended = host_->run_until(program, args, options_.sign_in_deadline, stop);
  if (!ended) core::log::warn(kTarget, "could not start the {} sign-in: {}", provider_id(tool), ended.error());
  else if (!*ended && !stop.stop_requested())
    core::log::info(kTarget, "{} sign-in was not finished in the browser", provider_id(tool));
  leave_signing_in(tool);
  if (!stop.stop_requested()) (void)probe_and_remember(tool);
}

std::expected<void, std::string> Auth::sign_out(std::string_view id) {
  const auto tool = tool_for(id);
  if (!tool) return std::unexpected(fmt::format("{} is not a subscription", id));
  const auto path = host_->find_tool(program(*tool));
  if (!path) return std::unexpected(fmt::format("{} is not installed", tool_name(*tool)));
  if (*tool == CliTool::Gemini) return std::unexpected(std::string("Sign out of Gemini CLI with /auth inside it"));
  const std::vector<std::string> args =
      *tool == CliTool::Claude ? std::vector<std::string>{"auth", "logout"} : std::vector<std::string>{"logout"};
  try {
    (void)host_->run_bounded(*path, args, options_.run_limit);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!probe_and_remember(*tool)) return std::unexpected(fmt::format("the {} status probe failed", provider_id(*tool)));
  return {};
}

}  // namespace vorbellix::llm::cli::auth
