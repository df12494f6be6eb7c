/*
 * Maps provider ids to provider objects, default models and the reasons why a provider cannot be
 * used. Objects come from one chain of id comparisons in provider_of, while the settings rows come
 * from kListRows followed by the command-line agents. resolve_provider checks one provider and
 * model before use; provider_statuses builds on provider_list and explains each row without a
 * chosen model. Both share the message helpers, so an agent or local model problem reads the same
 * in either place. Tool states are taken from the caller's StatusCache, where an absent entry
 * counts as no obstacle.
 */
#include "llm/providers.hpp"

#include <array>

#include <fmt/format.h>

#include "core/json.hpp"
#include "llm/anthropic.hpp"
#include "llm/catalog/server.hpp"
#include "llm/cli/agent.hpp"
#include "llm/keys.hpp"
#include "llm/local/model_thread.hpp"
#include "llm/openai.hpp"
#include "llm/vorbellix_api.hpp"
#include "models/registry.hpp"
#include "text/white_space.hpp"

namespace vorbellix::llm {

namespace {

using local::kLocalId;
using local::kLocalName;
// Preferred among the downloaded local models, and also the answer when none is downloaded.
constexpr std::string_view kGemmaId = "gemma-4-e4b-it";

// The fixed part of a settings row; provider_list copies these flags into ProviderInfo, and
// free_of_charge reads local and remote.
struct ListRow {
  std::string_view id;
  std::string_view name;
  bool key;
  bool local;
  bool remote;
};

// The order here is the order of the returned list. The agents are missing because provider_list
// appends them itself. A new id also needs a branch in provider_of, and an entry in kDefaults
// unless its default is computed.
constexpr std::array kListRows{
    ListRow{"openrouter", "OpenRouter", true, false, false},
    ListRow{"openai", "OpenAI", true, false, false},
    ListRow{"anthropic", "Anthropic", true, false, false},
    ListRow{"groq", "Groq", true, false, false},
    ListRow{"gemini", "Gemini", true, false, false},
    ListRow{"ollama", "Ollama", false, true, false},
    ListRow{kLocalId, kLocalName, false, true, false},
    ListRow{vorbellix_api::kId, vorbellix_api::kName, false, false, true},
};

// The local provider and the agents have no entry, since default_model works theirs out at call
// time.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDefaults{{
    {"openai", "gpt-4o-mini"},
    {"groq", "llama-3.3-70b-versatile"},
    {"gemini", "gemini-flash-lite-latest"},
    {"ollama", "qwen2.5:7b"},
    {"anthropic", "claude-haiku-4-5"},
    {"openrouter", "anthropic/claude-haiku-4.5"},
    {vorbellix_api::kId, "current"},
}};

// For services that need a key, send no attribution and are not local; Ollama and OpenRouter
// differ in one of these and build their entries themselves.
ProviderPtr compat(const account::RuntimeSource& keys, std::string base, std::string_view id, std::string_view name) {
  return std::make_unique<OpenAiCompatProvider>(OpenAiCompatEntry{std::move(base), id, name, std::nullopt, true, false}, keys);
}

}  // namespace

// These strings go into the status JSON as unavailable_code, so renaming one changes what its
// readers see. SignIn shares the final return, which also gives the function a result for a value
// outside the enumeration.
std::string_view code_name(UnavailableCode code) {
  switch (code) {
    case UnavailableCode::UnknownProvider: return "unknown_provider";
    case UnavailableCode::Subscription: return "subscription";
    case UnavailableCode::NoKey: return "no_key";
    case UnavailableCode::NoModel: return "no_model";
    case UnavailableCode::WrongModel: return "wrong_model";
    case UnavailableCode::NotRunning: return "not_running";
    case UnavailableCode::SignIn: break;
  }
  return "sign_in";
}

// No code becomes JSON null rather than an empty string.
core::json::OrderedJson unavailable_code_name(std::optional<UnavailableCode> code) {
  if (!code) return nullptr;
  return std::string(code_name(*code));
}

// provider_of builds its Gemini provider through this function too, so both routes give the same
// entry.
ProviderPtr gemini_provider(const account::RuntimeSource& keys, const Endpoints& endpoints) {
  return compat(keys, endpoints.gemini, "gemini", "Gemini");
}

namespace {

// The table of ids; "local.llama" over `local_door` and the agents under `agent_gates` when given, else
// over a door and gates of their own.
ProviderPtr provider_of(const account::RuntimeSource& keys, std::string_view id, local::ModelDoor* local_door,
                        cli::run::Gates* agent_gates, const Endpoints& endpoints) {
  if (id == "openai") return compat(keys, endpoints.openai, "openai", "OpenAI");
  if (id == "groq") return compat(keys, endpoints.groq, "groq", "Groq");
  // The two flags mean that no key is read and that chat bodies carry reasoning_effort "none".
  if (id == "ollama")
    return std::make_unique<OpenAiCompatProvider>(
        OpenAiCompatEntry{endpoints.ollama, "ollama", "Ollama", std::nullopt, false, true}, keys);
  // The attribution makes each request carry the HTTP-Referer and X-Title headers.
  if (id == "openrouter")
    return std::make_unique<OpenAiCompatProvider>(
        OpenAiCompatEntry{endpoints.openrouter, "openrouter", "OpenRouter", Attribution{kProductPage, "Vorbellix"}, true,
                          false},
        keys);
  if (id == "gemini") return gemini_provider(keys, endpoints);
  if (id == "anthropic") return std::make_unique<AnthropicProvider>(endpoints.anthropic, keys);
  if (const auto tool = cli::tool_for(id)) {
    // Null gates mean the caller brought none, and the provider is built without them.
    if (agent_gates == nullptr) return std::make_unique<cli::CliProvider>(*tool);
    return std::make_unique<cli::CliProvider>(*tool, *agent_gates);
  }
  if (id == kLocalId) {
    if (local_door == nullptr) return std::make_unique<local::LocalProvider>();
    return std::make_unique<local::LocalProvider>(*local_door);
  }
  if (id == vorbellix_api::kId) return std::make_unique<vorbellix_api::HostedProvider>();
  // An unknown id gives null, which callers have to test; resolve_provider reports it as
  // UnknownProvider.
  return nullptr;
}

}  // namespace

ProviderPtr provider_for_id(const account::RuntimeSource& keys, std::string_view id, const Endpoints& endpoints) {
  return provider_of(keys, id, nullptr, nullptr, endpoints);
}

ProviderPtr provider_for_id(const account::RuntimeSource& keys, std::string_view id, local::ModelDoor& local_door,
                            cli::run::Gates& agent_gates, const Endpoints& endpoints) {
  return provider_of(keys, id, &local_door, &agent_gates, endpoints);
}

// Nothing is returned for an id that is no agent, for a ready agent, and for one whose status is
// not cached yet, so an unchecked tool is not reported as missing. Installation is tested before
// sign-in, because signing in to an absent tool would be useless advice.
std::optional<std::string> not_installed_message(std::string_view id, const cli::StatusCache& tools) {
  const auto tool = cli::tool_for(id);
  if (!tool) return std::nullopt;
  const auto status = tools.cached_status(*tool);
  if (!status) return std::nullopt;
  if (!status->installed) return fmt::format("{} is not installed — see Settings → Cloud providers", cli::tool_name(*tool));
  if (status->signed_in) return std::nullopt;
  return fmt::format("Sign in to {} in Settings → Cloud providers", cli::display_name(*tool));
}

std::optional<std::string> no_local_model_message(std::string_view model) {
  if (models::registry::pick_local_text_model(model)) return std::nullopt;
  return std::string("No local model is downloaded — get one in Settings → AI");
}

// An empty result means no obstacle was found. The first failing check decides the message, so a
// missing key is reported before a missing model. Whether a server is running or the user is
// signed in to the hosted service is not examined here; those two codes come from
// provider_statuses.
std::optional<ProviderUnavailable> resolve_provider(const account::RuntimeSource& keys, std::string_view id,
                                                    std::string_view model, const cli::StatusCache& tools,
                                                    const Endpoints& endpoints) {
  // Built only to learn whether the id is known and whether it needs a key; no request is made
  // with it.
  const auto provider = provider_for_id(keys, id, endpoints);
  if (!provider)
    return ProviderUnavailable{UnavailableCode::UnknownProvider, fmt::format("{} is not a provider this build knows", id)};
  if (auto message = not_installed_message(id, tools)) return ProviderUnavailable{UnavailableCode::Subscription, std::move(*message)};
  if (provider->requires_api_key() && !keys_configured(keys, id))
    return ProviderUnavailable{UnavailableCode::NoKey,
                               fmt::format("{} needs an API key — add it in Settings → Cloud providers", id)};
  if (text::is_blank(model))
    return ProviderUnavailable{UnavailableCode::NoModel, "No model is chosen — pick one in Settings"};
  // A slash marks a name in the style of OpenRouter, such as "anthropic/claude-haiku-4.5",
  // probably kept from another provider; "qwen2.5:7b" passes.
  if (id == "ollama" && model.find('/') != std::string_view::npos)
    return ProviderUnavailable{UnavailableCode::WrongModel,
                               fmt::format("{} is not an Ollama model — change the provider or the model in Settings", model)};
  if (id == kLocalId)
    if (auto message = no_local_model_message(model)) return ProviderUnavailable{UnavailableCode::NoModel, std::move(*message)};
  return std::nullopt;
}

// Looks only at agents and key holders. An id that neither test claims counts as ready, so neither
// the model nor a running server is covered by a true result.
bool provider_ready(const account::RuntimeSource& keys, std::string_view id, const cli::StatusCache& tools) {
  if (cli::tool_for(id)) return cli::tool_ready(tools, id);
  if (is_key_llm_provider(id)) return keys_configured(keys, id);
  return true;
}

// The fixed table comes first, then the local provider, then the agents; an id that none of them
// knows gets an empty string.
std::string default_model(std::string_view id) {
  for (const auto& [provider, model] : kDefaults)
    if (provider == id) return std::string(model);
  if (id == kLocalId) {
    const auto downloaded = models::registry::downloaded_models();
    const models::registry::CatalogModel* first = nullptr;
    for (const auto* m : downloaded) {
      if (m->engine != models::registry::ModelEngine::Llama) continue;
      // Returns at once wherever the model stands in the list, so it wins over an earlier one
      // remembered in first.
      if (m->id == kGemmaId) return std::string(kGemmaId);
      if (!first) first = m;
    }
    // With no Llama model downloaded this still names one, so a non-empty default does not prove
    // that the model is present.
    return std::string(first ? first->id : kGemmaId);
  }
  if (const auto tool = cli::tool_for(id)) return catalog::server::default_subscription_model(*tool);
  return {};
}

// Agents have no row in the table and therefore give false, as unknown ids do.
bool free_of_charge(std::string_view id) {
  for (const auto& r : kListRows)
    if (r.id == id) return r.local || r.remote;
  return false;
}

std::vector<ProviderInfo> provider_list(const account::RuntimeSource& keys, const cli::StatusCache& tools) {
  // One runtime for the whole list; none: no key is there.
  const std::shared_ptr<account::Runtime> rt = keys ? keys() : nullptr;
  std::vector<ProviderInfo> rows;
  // The three extra places are for the agents appended after the table.
  rows.reserve(kListRows.size() + 3);
  for (const auto& r : kListRows) {
    ProviderInfo info;
    info.default_model = default_model(r.id);
    info.id = r.id;
    info.display_name = r.name;
    info.requires_api_key = r.key;
    // A row that needs no key counts as having one; a row that needs one is false without a
    // runtime.
    info.has_key = r.key ? rt && keys_configured(*rt, r.id) : true;
    info.local = r.local;
    info.remote = r.remote;
    rows.push_back(std::move(info));
  }
  for (const auto tool : {cli::CliTool::Claude, cli::CliTool::Codex, cli::CliTool::Gemini}) {
    ProviderInfo info;
    info.id = cli::provider_id(tool);
    info.default_model = default_model(info.id);
    info.display_name = cli::display_name(tool);
    info.tool = cli::tool_name(tool);
    const auto status = tools.cached_status(tool);
    // An unknown status counts as usable. An agent known to be absent gets has_key false and
    // tool_missing true; one that is installed but signed out gets false for both.
    info.has_key = !status || (status->installed && status->signed_in);
    info.via_subscription = true;
    info.tool_missing = status && !status->installed;
    rows.push_back(std::move(info));
  }
  return rows;
}

// Adds the reason to each row of provider_list. signed_in matters only to the hosted provider.
// server_up is also asked about cloud services whose key is present, so it has to return true for
// ids that do not run on this computer, as ollama::is_reachable does; an empty function skips the
// question.
std::vector<ProviderInfo> provider_statuses(const account::RuntimeSource& keys, const cli::StatusCache& tools,
                                            bool signed_in,
                                            const std::function<bool(std::string_view id)>& server_up) {
  auto rows = provider_list(keys, tools);
  for (auto& row : rows) {
    std::optional<ProviderUnavailable> why;
    // Tested first because this row needs no key and would otherwise reach the server check.
    if (row.id == vorbellix_api::kId) {
      if (!signed_in) why = ProviderUnavailable{UnavailableCode::SignIn, "Sign in to use Vorbellix LLM"};
    } else if (row.via_subscription) {
      if (auto message = not_installed_message(row.id, tools)) why = ProviderUnavailable{UnavailableCode::Subscription, std::move(*message)};
    } else if (!row.requires_api_key || row.has_key) {
      if (row.id == kLocalId) {
        // No model is chosen at this point, so the name passed is blank.
        if (auto message = no_local_model_message("")) why = ProviderUnavailable{UnavailableCode::NoModel, std::move(*message)};
      } else if (server_up && !server_up(row.id)) {
        why = ProviderUnavailable{UnavailableCode::NotRunning, fmt::format("{} is not running on this computer", row.display_name)};
      }
    } else {
      why = ProviderUnavailable{UnavailableCode::NoKey, "No API key yet"};
    }
    // Only the message is moved out; why itself still holds its value, so the next line can read
    // the code from it. Both fields are written for each row and are set or empty together.
    row.unavailable = why ? std::optional<std::string>(std::move(why->message)) : std::nullopt;
    row.unavailable_code = why ? std::optional<UnavailableCode>(why->code) : std::nullopt;
  }
  return rows;
}

// Absent values are written as null instead of being left out, so each row has the same members in
// the same order.
core::json::OrderedJson provider_status_json(const ProviderInfo& row) {
  using core::json::OrderedJson;
  OrderedJson o = OrderedJson::object();
  o["id"] = std::string(row.id);
  o["display_name"] = std::string(row.display_name);
  o["requires_api_key"] = row.requires_api_key;
  o["has_key"] = row.has_key;
  o["local"] = row.local;
  o["remote"] = row.remote;
  o["unavailable"] = row.unavailable ? OrderedJson(*row.unavailable) : OrderedJson(nullptr);
  o["unavailable_code"] = unavailable_code_name(row.unavailable_code);
  o["default_model"] = row.default_model;
  o["via_subscription"] = row.via_subscription;
  o["tool"] = row.tool ? OrderedJson(std::string(*row.tool)) : OrderedJson(nullptr);
  o["tool_missing"] = row.tool_missing;
  return o;
}

}  // namespace vorbellix::llm
