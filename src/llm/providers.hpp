#pragma once
// The provider table: a provider id from the settings becomes a provider, callers learn before
// building one whether it can serve the chosen model now (and what to tell the user when not), and
// the settings screens get the provider list and each provider's default model.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/runtime_source.hpp"
#include "core/json_fwd.hpp"
#include "llm/cli/status.hpp"
#include "llm/provider.hpp"

namespace vorbellix::llm::local {
class ModelDoor;
}
namespace vorbellix::llm::cli::run {
class Gates;
}

namespace vorbellix::llm {

// The services' base addresses, without a trailing "/". Only these addresses ever receive a
// provider's key; tests point them at fake servers on 127.0.0.1.
struct Endpoints {
  std::string openai = "https://api.openai.com/v1";
  std::string groq = "https://api.groq.com/openai/v1";
  std::string ollama = "http://127.0.0.1:11434/v1";
  std::string openrouter = "https://openrouter.ai/api/v1";
  std::string gemini = "https://generativelanguage.googleapis.com/v1beta/openai";
  std::string anthropic = "https://api.anthropic.com/v1";
};

// The product page the router is told requests come from.
inline constexpr std::string_view kProductPage = "https://vorbellix.com";

enum class UnavailableCode { UnknownProvider, Subscription, NoKey, NoModel, WrongModel, NotRunning, SignIn };
// "unknown_provider", "subscription", "no_key", "no_model", "wrong_model", "not_running", "sign_in".
std::string_view code_name(UnavailableCode code);
// The code as a JSON text, or null for none.
core::json::OrderedJson unavailable_code_name(std::optional<UnavailableCode> code);

struct ProviderUnavailable {
  UnavailableCode code;
  std::string message;
  bool operator==(const ProviderUnavailable&) const = default;
};

struct ProviderInfo {
  std::string default_model;
  std::optional<std::string> unavailable;
  std::string_view id;
  std::string_view display_name;
  std::optional<std::string_view> tool;
  bool requires_api_key = false;
  bool has_key = false;
  bool local = false;
  bool remote = false;
  bool via_subscription = false;
  bool tool_missing = false;
  std::optional<UnavailableCode> unavailable_code;
};

// The provider of an id matched exactly, or null; "local.llama" comes with a door of its own and no
// thread behind it (its models are listed, its requests refused), a command-line agent with gates
// of its own. A key provider reads its key at each request with the runtime `keys` hands out then.
ProviderPtr provider_for_id(const account::RuntimeSource& keys, std::string_view id, const Endpoints& endpoints = {});
// The same with "local.llama" through `local_door` and the agents run under `agent_gates`; both must
// outlive the provider.
ProviderPtr provider_for_id(const account::RuntimeSource& keys, std::string_view id, local::ModelDoor& local_door,
                            cli::run::Gates& agent_gates, const Endpoints& endpoints = {});
ProviderPtr gemini_provider(const account::RuntimeSource& keys, const Endpoints& endpoints = {});

// The functions below read the keys with the runtime `keys` hands out when they are called; with
// none, every key counts as missing.

// Nothing when the provider can serve the model now; else why not. Ollama's server is not probed.
std::optional<ProviderUnavailable> resolve_provider(const account::RuntimeSource& keys, std::string_view id,
                                                    std::string_view model, const cli::StatusCache& tools,
                                                    const Endpoints& endpoints = {});

// As far as keys and sign-in go.
bool provider_ready(const account::RuntimeSource& keys, std::string_view id, const cli::StatusCache& tools);

std::string default_model(std::string_view id);

// The local providers and the hosted model cost the user nothing per request.
bool free_of_charge(std::string_view id);

// The eleven rows of the provider settings, always in the same order.
std::vector<ProviderInfo> provider_list(const account::RuntimeSource& keys, const cli::StatusCache& tools);

// The eleven rows with why each cannot answer now: the hosted service without a signed-in account,
// an agent not installed or not signed in, no downloaded local text model, a local server that
// `server_up` says is down, a key provider without its key.
std::vector<ProviderInfo> provider_statuses(const account::RuntimeSource& keys, const cli::StatusCache& tools,
                                            bool signed_in,
                                            const std::function<bool(std::string_view id)>& server_up);
// One row with its keys in the settings screen's order.
core::json::OrderedJson provider_status_json(const ProviderInfo& row);

std::optional<std::string> not_installed_message(std::string_view id, const cli::StatusCache& tools);
std::optional<std::string> no_local_model_message(std::string_view model);

}  // namespace vorbellix::llm
