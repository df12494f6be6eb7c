/*
 * Turns what each agent shows about its sign-in into a CliStatus and keeps the result in the
 * shared StatusCache. signed_in probes one tool: Claude and Codex through a status command, Gemini
 * through a file in the home folder. probe_into stores that state, and both refresh and the
 * refresher callback go through it. probe refreshes the stale entries and then answers from the
 * cache, so a failed probe falls back to the older entry.
 */
#include "llm/cli/auth.hpp"

#include <cstdlib>

#include "core/json.hpp"
#include "core/log.hpp"

namespace vorbellix::llm::cli::auth {

namespace {

CliStatus installed_only() {
  CliStatus s;
  s.installed = true;
  return s;
}

// Output that is not a JSON object with loggedIn true counts as installed only. With loggedIn
// true, authMethod "claude.ai" and subscriptionType "max" give an account sign-in named "max";
// another or missing method counts as a key.
CliStatus claude_status(const Outcome& run) {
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

CliStatus codex_status(const Outcome& run) {
  CliStatus s = installed_only();
  // The line feed between the two streams keeps the last line of one from running into the first
  // line of the other.
  const std::string text = run.out + "\n" + run.err;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The match is case-sensitive, so "Not logged in" is passed over; the first line that matches
    // decides.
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
  // The error code overload makes a path that cannot be examined count as not signed in instead of
  // throwing.
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::path(home) / ".gemini/oauth_creds.json", ec)) {
    s.signed_in = true;
    s.account = "Google";
  }
  return s;
}

}  // namespace

CliStatus signed_in(CliTool tool, const ToolHost& host, std::chrono::seconds limit) {
  const auto path = host.find_tool(program(tool));
  // A tool that is not found gets the default status, while one that is found but gives no outcome
  // still counts as installed.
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

namespace {

// Probing runs outside programs and reads their files; whatever goes wrong there leaves the cache
// as it was, so the older entry is answered again.
bool probe_into(StatusCache& cache, CliTool tool, const ToolHost& host, std::chrono::seconds limit) {
  try {
    // The probe finishes before record_status is entered, so an exception from it leaves the entry
    // untouched.
    cache.record_status(tool, signed_in(tool, host, limit));
    return true;
  } catch (const std::exception& e) {
    core::log::warn(kAuthTarget, "the {} status probe failed: {}", provider_id(tool), e.what());
    return false;
  }
}

}  // namespace

// sign_ins_ refers to the member own_sign_ins_, which is one reason the class cannot be copied.
Auth::Auth(std::shared_ptr<StatusCache> cache, std::shared_ptr<const ToolHost> host, AuthOptions options)
    : cache_(std::move(cache)), host_(std::move(host)), options_(options), sign_ins_(own_sign_ins_) {}

Auth::Auth(std::shared_ptr<StatusCache> cache, std::shared_ptr<const ToolHost> host, AuthOptions options,
           SignIns& sign_ins)
    : cache_(std::move(cache)), host_(std::move(host)), options_(options), sign_ins_(sign_ins) {}

void Auth::remember_status(CliTool tool, CliStatus status) { cache_->record_status(tool, std::move(status)); }

std::optional<CliStatus> Auth::cached_status(CliTool tool) const { return cache_->cached_status(tool); }

bool Auth::refresh(CliTool tool) const { return probe_into(*cache_, tool, *host_, options_.run_limit); }

AfterSignIn Auth::refresher() const {
  // Captures copies of the shared pointers and the limit, not this, so the callback does not
  // depend on the Auth value's lifetime.
  return [cache = cache_, host = host_, limit = options_.run_limit](CliTool tool) {
    (void)probe_into(*cache, tool, *host, limit);
  };
}

std::vector<ToolState> Auth::probe(bool force) {
  std::vector<ToolState> out;
  for (const CliTool tool : kAllTools) {
    const bool fresh = !force && cache_->fresh_status(tool, StatusCache::Clock::now(), options_.fresh_for).has_value();
    // The result can be ignored because the cache is read again below.
    if (!fresh) (void)refresh(tool);
    auto status = cache_->cached_status(tool);
    if (!status) continue;
    // Set on the answer's own copy at the time of asking, since a probe leaves signing_in false.
    status->signing_in = is_signing_in(tool);
    out.push_back(ToolState{tool, std::move(*status)});
  }
  return out;
}

}  // namespace vorbellix::llm::cli::auth
