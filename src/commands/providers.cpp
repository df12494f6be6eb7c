/*
 * Answers the web front end's commands for choosing, keying, testing and listing speech and
 * clean-up providers. provider_commands() hands out the name table, and the bodies get their state
 * and callbacks through Services. A body parses its arguments first and returns the first error as
 * message text, then works on the locked settings, the key runtime or the llm and stt layers, and
 * answers JSON. Settings changes are made under the lock and published after it is released, and
 * the answer is built from the settings after the change. Callbacks in Services may be unset, so
 * they are tested before use.
 */
#include "commands/providers.hpp"

#include <array>
#include <future>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/routing.hpp"
#include "commands/settings.hpp"
#include "core/args.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/try.hpp"
#include "llm/anthropic.hpp"
#include "llm/catalog.hpp"
#include "llm/cli/tools.hpp"
#include "llm/keys.hpp"
#include "llm/openai.hpp"
#include "models/registry.hpp"
#include "pipeline/route.hpp"
#include "settings/running.hpp"
#include "stt/engine.hpp"
#include "stt/local/model_engines.hpp"
#include "text/white_space.hpp"

namespace vorbellix::commands::providers {

namespace {

using core::json::Json;
using core::json::OrderedJson;
namespace args = core::args;

constexpr std::string_view kTarget = "vorbellix_lib::commands";
// The length limit of the recent "provider/model" pairs that set_polish keeps.
constexpr std::size_t kRecentModels = 5;

// Turns the error text of a failed result into the answer. The result must hold an error: reading
// error() from one that holds a value is undefined.
template <class T>
PageAnswer failed(const std::expected<T, std::string>& r) {
  return respond_string(r.error());
}

// Returns the settings by value, so callers read them at leisure without holding the lock, and
// later changes don't reach the copy.
settings::Settings snapshot(Services& svc) { return settings::settings_snapshot(svc.settings); }

// ---- speech providers ----------------------------------------------------------------------------

struct SpeechRow {
  std::string_view id;
  std::string_view name;
  // Also decides the key columns: a local row is sent as needing no key and as having one.
  bool local;
  // Local rows: whether the translation flag comes from the downloaded speech model.
  bool model_translation;
  // Read only where model_translation is false; for the other rows the flag is worked out at run
  // time.
  bool translation;
};

// The rows are sent in this order. "local.auto" and "local.whisper" take their translation flag
// from the speech model on disk, the others carry a fixed one.
constexpr std::array kSpeechRows{
    SpeechRow{"local.auto", "Automatic, by language (on this computer)", true, true, false},
    SpeechRow{"local.whisper", "Whisper (on this computer)", true, true, false},
    SpeechRow{"local.parakeet", "Parakeet (on this computer)", true, false, false},
    SpeechRow{"local.qwen", "Qwen3-ASR (on this computer)", true, false, false},
    SpeechRow{"cloud.openai", "OpenAI", false, false, true},
    SpeechRow{"cloud.groq", "Groq", false, false, true},
    SpeechRow{"cloud.deepgram", "Deepgram", false, false, false},
    SpeechRow{"cloud.elevenlabs", "ElevenLabs", false, false, false},
};

// The chosen speech model when it is on disk, else the first downloaded speech model, says
// whether the local engines can translate.
bool local_translation(std::string_view active_model) {
  using models::registry::is_speech;
  // All three conditions must hold. A chosen id that is unknown, names a model that isn't for
  // speech, or has no file on disk falls through to the search below.
  if (const auto* m = models::registry::find_model(active_model); m && is_speech(m->engine) && models::registry::is_downloaded(*m))
    return m->supports_translation;
  for (const auto* m : models::registry::downloaded_models())
    if (is_speech(m->engine)) return m->supports_translation;
  // With no speech model downloaded, the rows that depend on one are listed as unable to
  // translate.
  return false;
}

// Reads an object whose values are all strings. One value of another type, null included, refuses
// the whole map, so no part of it is passed on; an empty object gives an empty map.
core::json::De<std::map<std::string, std::string>> read_field_map(const Json& v) {
  if (!v.is_object()) return std::unexpected(core::json::invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v.items()) {
    if (!value.is_string()) return std::unexpected(core::json::invalid_type(value, "a string"));
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

// ---- provider test ------------------------------------------------------------------------------

llm::LlmResult<void> probe_llm(const account::RuntimeSource& keys, std::string_view id, const llm::Endpoints& endpoints) {
  // Anthropic has a provider class of its own and isn't reached through the OpenAI-compatible cast
  // below. Its model list is fetched only to see whether the request succeeds; the list itself is
  // dropped.
  if (id == "anthropic") {
    const llm::AnthropicProvider provider(endpoints.anthropic, keys);
    VX_TRY(provider.list_models());
    return {};
  }
  auto provider = llm::provider_for_id(keys, id, endpoints);
  // The cast gives null both for a null provider and for one that isn't OpenAI-compatible, so the
  // two cases share the "unknown provider" message. `compat` points into `provider`, which has to
  // stay alive until the probe returns.
  const auto* compat = dynamic_cast<const llm::OpenAiCompatProvider*>(provider.get());
  if (!compat) return std::unexpected(llm::LlmError::message_of(fmt::format("unknown provider {}", id)));
  // OpenRouter serves its model list without checking the key, so a wrong key would pass there;
  // "/key" answers only to a valid one.
  return compat->probe(id == "openrouter" ? "/key" : "/models");
}

// Gives the reason names that polish_in_use sends. The switch has no default, so a compiler that
// warns about unhandled enumerators points here when one is added; until it gets a case, it would
// be sent as "not_on_this_mac".
std::string_view stand_in_reason(pipeline::FallbackReason reason) {
  switch (reason) {
    case pipeline::FallbackReason::NotDownloaded: return "not_downloaded";
    case pipeline::FallbackReason::NoKey: return "no_key";
    case pipeline::FallbackReason::NotOnThisMac: break;
  }
  return "not_on_this_mac";
}

// The shared body of list_llm_models and llm_catalog. With `whole` false, "refresh" is neither
// required nor read and only the model list is sent; with `whole` true, "refresh" is required and
// the whole cached record is sent.
PageAnswer models_answer(Services& svc, std::string_view name, const Json& a, bool whole) {
  auto id = args::required_string(name, a, "providerId");
  if (!id) return failed(id);
  bool refresh = false;
  if (whole) {
    auto r = args::required_bool(name, a, "refresh");
    if (!r) return failed(r);
    refresh = *r;
  }
  // The catalog server's address depends on the settings, so it is worked out anew for each call.
  const std::string base = llm::catalog::server::client_base(snapshot(svc));
  auto cached = llm::catalog::models_for(svc.keys, *id, base, refresh, svc.catalog, svc.endpoints);
  if (!cached) return respond_string(cached.error().message());
  return respond_ordered(whole ? llm::catalog::cached_json(*cached) : llm::catalog::model_info_json(cached->models));
}

PageAnswer key_failure(const llm::ProviderFieldError& e) { return respond_string(e.message()); }

// The runtime one command reads and writes the keys with; none when the source hands out none.
std::shared_ptr<account::Runtime> keys_runtime(const Services& svc) { return svc.keys ? svc.keys() : nullptr; }

// The answer when keys_runtime gives nothing, with the same text that the key layer uses for a
// closed store.
PageAnswer store_closed() { return respond_string(llm::store_closed().message()); }

// Pairs the name the page calls with its body. A command missing here isn't reachable through
// provider_commands().
constexpr std::array kCommands{
    Named{"set_polish", set_polish},
    Named{"list_stt_providers", list_stt_providers},
    Named{"set_stt_provider", set_stt_provider},
    Named{"set_api_key", set_api_key},
    Named{"remove_api_key", remove_api_key},
    Named{"list_ai_providers", list_ai_providers},
    Named{"save_ai_provider", save_ai_provider},
    Named{"remove_ai_provider", remove_ai_provider},
    Named{"test_ai_provider", test_ai_provider},
    Named{"list_llm_providers", list_llm_providers},
    Named{"list_llm_models", list_llm_models},
    Named{"llm_catalog", llm_catalog},
    Named{"polish_in_use", polish_in_use},
    Named{"subscription_status", subscription_status},
    Named{"subscription_sign_in", subscription_sign_in},
    Named{"subscription_setup", subscription_setup},
    Named{"subscription_sign_out", subscription_sign_out},
    Named{"ollama_status", ollama_status},
    Named{"pull_ollama_model", pull_ollama_model},
    Named{"start_ollama", start_ollama},
};

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const Named> provider_commands() { return kCommands; }

// ---- clean-up and speech provider choice --------------------------------------------------------

PageAnswer set_polish(Services& svc, const Json& a) {
  constexpr std::string_view name = "set_polish";
  // The result has two levels: the outer one fails on a value of the wrong type, the inner one is
  // empty when the argument was left out. All three are parsed before the lock, so a bad argument
  // leaves the settings untouched.
  auto enabled = args::optional<bool>(name, a, "enabled", core::json::read_bool);
  if (!enabled) return failed(enabled);
  auto provider = args::optional_string(name, a, "provider");
  if (!provider) return failed(provider);
  auto model = args::optional_string(name, a, "model");
  if (!model) return failed(model);
  {
    auto g = svc.settings.lock();
    if (!g) return respond_string(g.error().message());
    settings::Polish& p = (*g)->polish;
    if (*enabled) p.enabled = **enabled;
    if (*provider) {
      // Compared before the next line overwrites the old provider; afterwards the two would always
      // be equal.
      const bool differs = **provider != p.provider;
      p.provider = **provider;
      // A model name belongs to its provider, so a new provider sent without a model gets its own
      // default. Sending the current provider again keeps the model, and so does a provider whose
      // default is empty.
      if (differs && !*model) {
        if (auto fallback = llm::default_model(p.provider); !fallback.empty()) {
          p.model = std::move(fallback);
          core::log::info(kTarget, "provider changed to {}; model set to {}", p.provider, p.model);
        }
      }
    }
    // An explicit model wins, whether or not the provider changed.
    if (*model) p.model = **model;
    // Keeps the recent pairs newest first and without duplicates. With ["a/x", "b/y"], choosing
    // b/y erases it and puts it in front: ["b/y", "a/x"]. With five pairs and a new sixth, the
    // resize drops the oldest. A pair with an empty half is not recorded.
    if (!p.provider.empty() && !p.model.empty()) {
      const std::string pair = p.provider + "/" + p.model;
      std::erase(p.recent_models, pair);
      p.recent_models.insert(p.recent_models.begin(), pair);
      if (p.recent_models.size() > kRecentModels) p.recent_models.resize(kRecentModels);
    }
  }
  // The guard's scope has ended here, so the callback isn't run while this command holds the
  // settings lock.
  if (svc.publish) svc.publish();
  // Taken after publishing; the same copy feeds the warm-up and the answer, so both see the same
  // settings.
  const auto now = snapshot(svc);
  if (svc.warm_cleanup) svc.warm_cleanup(now);
  return settings_commands::respond_with_settings(now);
}

PageAnswer list_stt_providers(Services& svc, const Json&) {
  // Worked out once, since the rows that depend on it share the answer.
  const bool translates = local_translation(snapshot(svc).stt.active_model);
  // Without a runtime the list is still sent, with the cloud rows shown as having no key;
  // list_ai_providers answers with an error instead.
  const auto rt = keys_runtime(svc);
  OrderedJson rows = OrderedJson::array();
  for (const auto& r : kSpeechRows) {
    OrderedJson o = OrderedJson::object();
    o["id"] = std::string(r.id);
    o["display_name"] = std::string(r.name);
    o["runs_locally"] = r.local;
    o["requires_api_key"] = !r.local;
    o["has_key"] = r.local || (rt && llm::keys_configured(*rt, r.id));
    o["supports_translation"] = r.model_translation ? translates : r.translation;
    rows.push_back(std::move(o));
  }
  return respond_ordered(rows);
}

PageAnswer set_stt_provider(Services& svc, const Json& a) {
  constexpr std::string_view name = "set_stt_provider";
  stt::ProviderChoice choice;
  auto provider = args::optional_string(name, a, "provider");
  if (!provider) return failed(provider);
  auto fallback = args::optional_string(name, a, "fallback");
  if (!fallback) return failed(fallback);
  auto fallback_model = args::optional_string(name, a, "fallbackModel");
  if (!fallback_model) return failed(fallback_model);
  auto on_error = args::optional<bool>(name, a, "fallbackOnError", core::json::read_bool);
  if (!on_error) return failed(on_error);
  // The choice is filled only after all four arguments have parsed. An argument that was left out
  // stays an empty optional, which is distinct from an empty string or false.
  choice.provider = *provider;
  choice.fallback = *fallback;
  choice.fallback_model = *fallback_model;
  choice.fallback_on_error = *on_error;
  // Settings and pipeline engine are handed over together, as a change of provider concerns both.
  // The settings that come back are used for the residency step and the answer, without another
  // snapshot.
  auto now = stt::apply_provider_choice(svc.settings, svc.engine, choice,
                                        stt::ProviderChoiceServices{svc.publish, svc.release_local_engines});
  if (!now) return failed(now);
  // A fixed provider dictates with the chosen model, so that is the one kept loaded, as after a
  // restart; the automatic route records its own primary at the next key press.
  if (svc.local && choice.provider && *choice.provider != routing_commands::kAutoProvider)
    if (const auto* model = models::registry::local_speech_model(now->stt.active_model))
      stt::local::keep_resident(*svc.local, *model);
  return settings_commands::respond_with_settings(*now);
}

// ---- provider keys ------------------------------------------------------------------------------

PageAnswer set_api_key(Services& svc, const Json& a) {
  constexpr std::string_view name = "set_api_key";
  auto id = args::required_string(name, a, "providerId");
  if (!id) return failed(id);
  auto key = args::required_string(name, a, "key");
  if (!key) return failed(key);
  // The shared pointer holds the runtime for the length of the command, so the check and the write
  // use the same one.
  const auto rt = keys_runtime(svc);
  if (!rt) return store_closed();
  if (auto stored = llm::store_api_key(*rt, *id, *key); !stored) return key_failure(stored.error());
  return respond_null();
}

PageAnswer remove_api_key(Services& svc, const Json& a) {
  auto id = args::required_string("remove_api_key", a, "providerId");
  if (!id) return failed(id);
  // Accepts a key provider's own id or its speech form: "cloud.groq" loses the six characters of
  // "cloud." and is looked up as "groq". The id goes on to delete_api_key as it was sent, prefix
  // included.
  if (!llm::key_provider(*id) && !(id->starts_with("cloud.") && llm::key_provider(id->substr(6))))
    return respond_string(fmt::format("{} is not a provider this build knows", *id));
  const auto rt = keys_runtime(svc);
  if (!rt) return store_closed();
  if (auto removed = llm::delete_api_key(*rt, *id); !removed) return respond_string(removed.error().message());
  return respond_null();
}

PageAnswer list_ai_providers(Services& svc, const Json&) {
  const auto rt = keys_runtime(svc);
  if (!rt) return store_closed();
  OrderedJson rows = OrderedJson::array();
  // Each entry is read from the runtime on every call, so a key saved a moment ago shows in the
  // next list.
  for (const auto& spec : llm::key_providers()) rows.push_back(llm::ai_provider_list_json(llm::provider_entry(*rt, spec)));
  return respond_ordered(rows);
}

PageAnswer save_ai_provider(Services& svc, const Json& a) {
  constexpr std::string_view name = "save_ai_provider";
  auto id = args::required_string(name, a, "providerId");
  if (!id) return failed(id);
  auto fields = args::required<std::map<std::string, std::string>>(name, a, "fields", read_field_map);
  if (!fields) return failed(fields);
  const auto rt = keys_runtime(svc);
  if (!rt) return store_closed();
  auto entry = llm::save_provider_fields(*rt, *id, *fields);
  // The saved entry is itself the answer, in the same form as a row of list_ai_providers, so the
  // page can replace that row without asking for the list again.
  if (!entry) return key_failure(entry.error());
  return respond_ordered(llm::ai_provider_list_json(*entry));
}

PageAnswer remove_ai_provider(Services& svc, const Json& a) {
  auto id = args::required_string("remove_ai_provider", a, "providerId");
  if (!id) return failed(id);
  const auto rt = keys_runtime(svc);
  if (!rt) return store_closed();
  if (auto removed = llm::remove_provider_fields(*rt, *id); !removed) return key_failure(removed.error());
  return respond_null();
}

PageAnswer test_ai_provider(Services& svc, const Json& a) {
  auto id = args::required_string("test_ai_provider", a, "providerId");
  if (!id) return failed(id);
  const llm::KeyProvider* spec = llm::key_provider(*id);
  if (!spec) return respond_string(fmt::format("{} is not a provider this build knows", *id));
  // Started before the task is built, so the time reported includes the wait for a thread.
  const auto start = std::chrono::steady_clock::now();
  // The probe runs as a task of its own so that the overall limit can give up on it; it ends by
  // itself within its request's time-out and owns everything it touches. Not on the blocking pool:
  // this command already holds one of its threads, and a probe queued behind busy ones would be
  // reported as a provider that did not answer.
  auto probe = std::make_shared<std::packaged_task<std::expected<void, std::string>()>>(
      [llm_id = spec->llm_provider ? std::optional<std::string>(*spec->llm_provider) : std::nullopt,
       speech_id = std::string(spec->speech_provider.value_or("")), endpoints = svc.endpoints, check = svc.speech_check,
       keys = svc.keys, settings = snapshot(svc)]() -> std::expected<void, std::string> {
        // A provider with both an LLM and a speech id is tested by its LLM side only; the speech
        // check serves those with speech alone.
        if (llm_id) {
          VX_TRY_AS(probe_llm(keys, *llm_id, endpoints), core::message_of);
          return {};
        }
        if (!check) return std::unexpected(fmt::format("unknown provider {}", speech_id));
        // The milliseconds the check returns are dropped, as the command reports its own elapsed
        // time for both kinds of probe.
        VX_TRY(check(speech_id, settings));
        return {};
      });
  auto answer = probe->get_future();
  // The lambda's copy of the pointer keeps the task alive when the command gives up first. A
  // packaged task's future doesn't wait in its destructor, unlike one from std::async, so
  // returning on the limit doesn't block; a late result is discarded with the task.
  core::Runtime::global().spawn([probe] { (*probe)(); });
  if (answer.wait_for(svc.test_limit) != std::future_status::ready)
    return respond_string(fmt::format("{} did not answer in 15 s", spec->display_name));
  std::expected<void, std::string> r;
  // get() rethrows whatever the probe threw; it is caught here so that the page gets a message
  // text.
  try {
    r = answer.get();
  } catch (const std::exception& e) {
    return respond_string(e.what());
  }
  if (!r) return respond_string(r.error());
  return respond_json(Json(stt::elapsed_ms_since(start)));
}

// ---- provider list, models, model in use --------------------------------------------------------

PageAnswer list_llm_providers(Services& svc, const Json&) {
  (void)svc.tools.probe(false);
  // An unset callback counts as signed out.
  const bool signed_in = svc.signed_in && svc.signed_in();
  const auto rows = llm::provider_statuses(svc.keys, *svc.tools.cache(), signed_in, [&](std::string_view id) {
    return llm::ollama::is_reachable(id, svc.ollama_base);
  });
  OrderedJson out = OrderedJson::array();
  for (const auto& row : rows) out.push_back(llm::provider_status_json(row));
  return respond_ordered(out);
}

PageAnswer list_llm_models(Services& svc, const Json& a) { return models_answer(svc, "list_llm_models", a, false); }

PageAnswer llm_catalog(Services& svc, const Json& a) { return models_answer(svc, "llm_catalog", a, true); }

PageAnswer polish_in_use(Services& svc, const Json&) {
  // The settings a clean-up would really run with, after substitutions. The fields below describe
  // this effective provider, which may differ from the chosen one; `polish` refers into
  // `effective`.
  const auto effective = pipeline::effective_settings(svc.keys, snapshot(svc));
  const settings::Polish& polish = effective.settings.polish;
  OrderedJson stand_in = nullptr;
  // Only the first clean-up substitution is reported and those of other kinds are passed over.
  // "model" is the model standing in, "reason" is why the chosen one was replaced; without a
  // substitution, "stand_in" stays null.
  for (const auto& sub : effective.substitutions) {
    if (sub.kind != pipeline::ModelSubstitution::Kind::Cleanup) continue;
    stand_in = OrderedJson::object();
    stand_in["model"] = polish.model;
    stand_in["reason"] = std::string(stand_in_reason(sub.reason));
    break;
  }
  std::optional<llm::UnavailableCode> blocked;
  // A returned value is the reason the provider can't answer. Whether an Ollama server is
  // reachable is asked only when nothing else stands in the way, so a missing key, for instance,
  // is reported ahead of a server that isn't running.
  if (auto why = llm::resolve_provider(svc.keys, polish.provider, polish.model, *svc.tools.cache(), svc.endpoints)) blocked = why->code;
  else if (!llm::ollama::is_reachable(polish.provider, svc.ollama_base)) blocked = llm::UnavailableCode::NotRunning;
  OrderedJson remote_fallback = nullptr;
  // Stays null unless the effective provider is "vorbellix.api" and a local text model can be
  // picked.
  if (polish.provider == "vorbellix.api") {
    const std::string local = llm::default_model("local.llama");
    if (models::registry::pick_local_text_model(local)) remote_fallback = local;
  }
  OrderedJson o = OrderedJson::object();
  o["stand_in"] = std::move(stand_in);
  o["blocked"] = llm::unavailable_code_name(blocked);
  o["signed_in"] = svc.signed_in && svc.signed_in();
  o["remote_fallback"] = std::move(remote_fallback);
  return respond_ordered(o);
}

// ---- command-line agents ------------------------------------------------------------------------

OrderedJson tool_state_json(const llm::cli::auth::ToolState& state) {
  namespace cli = llm::cli;
  const auto& s = state.status;
  OrderedJson o = OrderedJson::object();
  o["id"] = std::string(cli::provider_id(state.tool));
  o["display_name"] = std::string(cli::display_name(state.tool));
  o["tool_name"] = std::string(cli::tool_name(state.tool));
  o["installed"] = s.installed;
  o["signed_in"] = s.signed_in;
  // Sent as null when no account is known, so the key is present in each row.
  o["account"] = s.account ? OrderedJson(*s.account) : OrderedJson(nullptr);
  o["maker"] = std::string(cli::maker(state.tool));
  o["setup_url"] = std::string(cli::setup_url(state.tool));
  o["signing_in"] = s.signing_in;
  o["with_key"] = s.with_key;
  return o;
}

PageAnswer subscription_status(Services& svc, const Json& a) {
  auto force = args::optional<bool>("subscription_status", a, "force", core::json::read_bool);
  if (!force) return failed(force);
  OrderedJson out = OrderedJson::array();
  // Without "force" the probe is called with false, as list_llm_providers does.
  for (const auto& state : svc.tools.probe(force->value_or(false))) out.push_back(tool_state_json(state));
  return respond_ordered(out);
}

PageAnswer subscription_sign_in(Services& svc, const Json& a) {
  auto id = args::required_string("subscription_sign_in", a, "id");
  if (!id) return failed(id);
  // The result reads the other way round from an expected: a value is the refusal text, an empty
  // one means success. sign_out below works the same way.
  if (auto refused = llm::cli::sign_in(*id, svc.open_terminal, svc.tools.sign_ins(), svc.tools.refresher()))
    return respond_string(*refused);
  return respond_null();
}

PageAnswer subscription_setup(Services& svc, const Json& a) {
  auto id = args::required_string("subscription_setup", a, "id");
  if (!id) return failed(id);
  // Resolved before the browser check, so an id without a page gets its own message even where no
  // browser can be opened.
  auto page = llm::cli::setup_page(*id);
  if (!page) return respond_string(page.error());
  if (!svc.open_url) return respond_string("no web browser can be opened here");
  if (auto opened = svc.open_url(*page); !opened) return respond_string(opened.error().text);
  return respond_null();
}

PageAnswer subscription_sign_out(Services& svc, const Json& a) {
  auto id = args::required_string("subscription_sign_out", a, "id");
  if (!id) return failed(id);
  if (auto refused = llm::cli::sign_out(*id)) return respond_string(*refused);
  // The state the sign-out left is in the cache before the answer.
  if (!svc.tools.refresh(*llm::cli::tool_for(*id))) return respond_string(fmt::format("the {} status probe failed", *id));
  return respond_null();
}

// ---- local Ollama server ------------------------------------------------------------------------

PageAnswer ollama_status(Services& svc, const Json&) {
  return respond_ordered(llm::ollama::status_json(llm::ollama::server_status(svc.ollama_base)));
}

PageAnswer pull_ollama_model(Services& svc, const Json& a) {
  auto model = args::required_string("pull_ollama_model", a, "model");
  if (!model) return failed(model);
  // The result arrives when the pull has ended; until then progress goes out through the callback,
  // and is dropped when emit_progress is unset.
  auto pulled = llm::ollama::pull_model(
      *model,
      [&](const std::string& name, const llm::ollama::PullProgress& progress) {
        if (svc.emit_progress) svc.emit_progress(llm::ollama::progress_json(name, progress));
      },
      svc.ollama_base);
  if (!pulled) return failed(pulled);
  return respond_null();
}

// Starts the local server as Ollama's own command does (`ollama serve`), in a session of its own so
// that it goes on after this program quits, as one the user started would. The shell that starts it
// returns at once; the server answers a moment later.
PageAnswer start_ollama(Services&, const Json&) {
  const auto program = llm::cli::find_tool("ollama");
  if (!program) return respond_string("Ollama is not installed as an app \u2014 start it with `ollama serve`");
  // The program path is passed as $1, after "sh" as $0, so spaces or quotes in it aren't parsed as
  // shell text. The redirections keep the server from holding the pipes its output would be read
  // through, and "&" lets the shell exit at once.
  const std::vector<std::string> args = {"-c", "setsid \"$1\" serve </dev/null >/dev/null 2>&1 &", "sh",
                                         program->string()};
  llm::cli::Env env = llm::cli::base_environment();
  // The shell finds setsid through PATH.
  env.emplace_back("PATH", std::string(llm::cli::kSystemPath));
  // The ten seconds bound the launching shell, not the server, which runs on in the background.
  const auto outcome = llm::cli::run_bounded("/bin/sh", args, std::chrono::seconds(10), env);
  if (!outcome) return respond_string("could not open Ollama: the system could not start it");
  // Success says that the shell launched the server, not that it accepts requests yet;
  // ollama_status tells that.
  if (!outcome->success) {
    const std::string_view why = text::is_blank(outcome->err) ? std::string_view("it did not start") : text::trim(outcome->err);
    return respond_string(fmt::format("could not open Ollama: {}", why));
  }
  core::log::info(kTarget, "ollama: started {} serve", program->string());
  return respond_null();
}

// ---- free model offer ---------------------------------------------------------------------------

bool offer_free_model(core::Guarded<settings::Settings>& settings, std::atomic<bool>& pending,
                      const std::function<void()>& publish, const std::function<void()>& announce) {
  {
    // The check and the mark happen under one lock, so of two dictations ending together only one
    // makes the offer. A failed lock also gives false, with nothing marked or announced.
    auto g = settings.lock();
    if (!g || (*g)->polish.free_model_offered) return false;
    (*g)->polish.free_model_offered = true;
  }
  if (publish) publish();
  // Set before the announcement, so that a page asking for the offer as soon as it hears of it
  // finds it pending.
  pending.store(true, std::memory_order_release);
  if (announce) announce();
  return true;
}

}  // namespace vorbellix::commands::providers
