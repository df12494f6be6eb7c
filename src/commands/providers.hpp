#pragma once
// The provider settings commands of the web front end: the clean-up and speech provider choice,
// provider keys and fields, the provider list and why a provider cannot answer, a provider test,
// model lists and the server catalog, the clean-up model in use, the command-line agents' sign-in
// state, sign-in, set-up page and sign-out, and a local Ollama server's status and model pull.
//
// Each takes the call's argument object and answers JSON (object keys in the screens' order), or
// one message text that the page shows unchanged.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "account/runtime_source.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/json_fwd.hpp"
#include "llm/catalog/server.hpp"
#include "llm/cli/auth.hpp"
#include "llm/cli/sign_in.hpp"
#include "llm/ollama.hpp"
#include "llm/providers.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"
#include "stt/local/residency.hpp"
#include "stt/provider_choice.hpp"

namespace vorbellix::commands::providers {

using platform::PageAnswer;

struct Services {
  core::Guarded<settings::Settings>& settings;
  core::Guarded<std::optional<stt::local::SpeechEngineSlot>>& engine;
  llm::cli::auth::Auth& tools;
  llm::catalog::server::Fetcher& catalog;
  // Saves, records for sync and announces the settings.
  std::function<void()> publish = {};
  // Whether an account is signed in.
  std::function<bool()> signed_in = {};
  // The account runtime the provider keys are read and written with, asked for once per command
  // (and by a provider test's request); none: the secret store counts as closed.
  account::RuntimeSource keys = {};
  // Starts what a clean-up choice needs (warming an Ollama model); runs after the settings are unlocked.
  std::function<void(const settings::Settings&)> warm_cleanup = {};
  // Unloads the cached local speech engines; none: nothing is unloaded.
  std::function<void()> release_local_engines = {};
  // The local engines whose residency primary follows a fixed speech provider's model; none: the
  // primary is left as it is.
  stt::local::LocalEngines* local = nullptr;
  // The speech engine check of a speech provider id: milliseconds, or the error text.
  std::function<std::expected<std::uint32_t, std::string>(std::string_view speech_id, const settings::Settings&)>
      speech_check = {};
  // Opens a web address with the system's handler for it.
  std::function<core::Status(const std::string& url)> open_url = {};
  // Opens the Gemini CLI sign-in script in a terminal window.
  llm::cli::TerminalOpener open_terminal = llm::cli::default_terminal_opener();
  // Sends "ollama://progress" to the web views.
  std::function<void(const core::json::OrderedJson& payload)> emit_progress = {};
  llm::Endpoints endpoints = {};
  std::string ollama_base = std::string(llm::ollama::kNativeBase);
  // How long a provider test may take in all.
  std::chrono::milliseconds test_limit = std::chrono::seconds(15);
};

using Body = PageAnswer (*)(Services&, const core::json::Json& args);

[[nodiscard]] PageAnswer set_polish(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer list_stt_providers(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer set_stt_provider(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer set_api_key(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer remove_api_key(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer list_ai_providers(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer save_ai_provider(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer remove_ai_provider(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer test_ai_provider(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer list_llm_providers(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer list_llm_models(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer llm_catalog(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer polish_in_use(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer subscription_status(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer subscription_sign_in(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer subscription_setup(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer subscription_sign_out(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer ollama_status(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer pull_ollama_model(Services& svc, const core::json::Json& args);
// Starts `ollama serve` apart from this program; null, or why it could not.
[[nodiscard]] PageAnswer start_ollama(Services& svc, const core::json::Json& args);

struct Named {
  std::string_view name;
  Body body;
};
// Every command above with its name.
std::span<const Named> provider_commands();

// One agent's state as `subscription_status` answers it.
core::json::OrderedJson tool_state_json(const llm::cli::auth::ToolState& state);

// The one-time offer of a free clean-up model after a dictation whose chosen provider was
// unusable: marks the settings (published) and the pending flag, then calls `announce`, which must
// not block (it schedules the announcement); false when it was made before.
bool offer_free_model(core::Guarded<settings::Settings>& settings, std::atomic<bool>& pending,
                      const std::function<void()>& publish, const std::function<void()>& announce);

}  // namespace vorbellix::commands::providers
