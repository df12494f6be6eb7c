/*
 * Decides what one dictation runs on. Availability is gathered first, as a list of downloaded
 * models plus a key test, and the checks then work on what they are given: effective_settings
 * swaps a model that cannot run in a copy of the settings. For speech, plan_speech_route gives a
 * language-routed plan or none, and no_speech_engine_message covers the second case by picking one
 * engine. The language helpers feed the plan from the history and the shared state; they hold one
 * lock at a time, and a lock that is not obtained leaves its signal out.
 */
#include "pipeline/route.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/try.hpp"
#include "llm/keys.hpp"
#include "llm/text.hpp"
#include "models/languages.hpp"
#include "models/registry.hpp"
#include "pipeline/shared_state.hpp"
#include "stt/language_engines.hpp"
#include "stt/local/dispatcher.hpp"
#include "stt/local/model_engines.hpp"
#include "stt/local/whisper_priming.hpp"
#include "stt/model_plan.hpp"
#include "stt/registry.hpp"
#include "text/white_space.hpp"

namespace vorbellix::pipeline {

namespace {

namespace reg = models::registry;

constexpr std::string_view kTarget = "vorbellix_lib";

struct DisplayName {
  std::string_view id;
  std::string_view name;
};
// Being listed here is also what makes speech_provider_fallback ask for a key. An id that is
// neither here, nor a local family, nor "local.auto" is reported as NotOnThisMac.
constexpr std::array<DisplayName, 4> kSpeechNames{{
    {"cloud.openai", "OpenAI"}, {"cloud.groq", "Groq"}, {"cloud.deepgram", "Deepgram"}, {"cloud.elevenlabs", "ElevenLabs"},
}};
// Membership decides whether effective_settings tests for a key. Apart from "local.llama", an id
// missing here passes through unchanged.
constexpr std::array<DisplayName, 5> kCleanupNames{{
    {"openrouter", "OpenRouter"}, {"openai", "OpenAI"}, {"anthropic", "Anthropic"}, {"groq", "Groq"}, {"gemini", "Gemini"},
}};
constexpr std::array<std::string_view, 3> kLocalFamilies{"local.whisper", "local.parakeet", "local.qwen"};
// Tried first when a clean-up provider lacks its key; if it is not downloaded, the first text
// model in the list is taken.
constexpr std::string_view kPreferredTextModel = "gemma-4-e4b-it";

template <std::size_t N>
std::optional<std::string_view> display_name(const std::array<DisplayName, N>& table, std::string_view id) {
  for (const auto& d : table)
    if (d.id == id) return d.name;
  return std::nullopt;
}

bool is_local_family(std::string_view id) {
  for (auto f : kLocalFamilies)
    if (f == id) return true;
  return false;
}

// An id the catalog does not know is returned as it is, so a notice still has something to name.
std::string catalog_name(std::string_view id) {
  const auto* m = reg::find_model(id);
  return m ? std::string(m->name) : std::string(id);
}

// Engines without a speech family, Llama among them, give none; that is how availability_of keeps
// text models out of the speech list.
std::optional<std::string_view> family_provider(reg::ModelEngine engine) {
  switch (engine) {
    case reg::ModelEngine::Whisper: return "local.whisper";
    case reg::ModelEngine::Parakeet: return "local.parakeet";
    case reg::ModelEngine::Qwen: return "local.qwen";
    default: return std::nullopt;
  }
}

// Both halves are fmt templates filled at run time, with {0} as the language's name. A literal
// brace added to either half has to be doubled, or formatting throws.
constexpr std::string_view kTranslateFirst =
    "Translate the text into {0}. This is the one case where the original language is not kept: whatever "
    "language was spoken, the answer is in {0}. Translate meaning for meaning into natural {0}, as a native "
    "speaker would write it: drop filler words, false starts and words said twice by mistake, fix obvious "
    "speech-recognition errors, and keep every fact, the register and the tone. When the speaker lists three or "
    "more things, end the sentence that introduces them with a colon and put each on its own line starting with ";
constexpr std::string_view kTranslateSecond =
    "; keep the greeting line, paragraphs and lists the text already has. If the text is already in {0}, clean "
    "it up instead. Write the answer in {0}.";

}  // namespace

// There is no default case, so a compiler can warn when a new reason is left out. The empty text
// is reached only by a value outside the enum.
std::string_view fallback_reason_name(FallbackReason reason) {
  switch (reason) {
    case FallbackReason::NotDownloaded: return "NotDownloaded";
    case FallbackReason::NoKey: return "NoKey";
    case FallbackReason::NotOnThisMac: return "NotOnThisMac";
  }
  return "";
}

std::optional<SpeechFallback> speech_provider_fallback(const settings::Stt& stt, const ProviderAvailability& available) {
  const std::string& provider = stt.active_provider;
  std::optional<FallbackReason> reason;
  // The automatic provider chooses among engines through its own plan, so there is no single model
  // to replace.
  if (provider == "local.auto") return std::nullopt;
  if (is_local_family(provider)) {
    for (const auto& m : available.downloaded)
      if (m.id == stt.active_model) return std::nullopt;
    reason = FallbackReason::NotDownloaded;
  } else if (display_name(kSpeechNames, provider)) {
    // An unset has_key counts as having no key; calling an empty std::function would throw.
    if (available.has_key && available.has_key(provider)) return std::nullopt;
    reason = FallbackReason::NoKey;
  } else {
    reason = FallbackReason::NotOnThisMac;
  }
  // The configured model wins if it is downloaded. A local family has already returned in that
  // case, so this matters when a cloud or unknown provider is set beside a local model's id.
  const LocalModel* pick = nullptr;
  for (const auto& m : available.downloaded)
    if (m.id == stt.active_model) pick = &m;
  if (!pick && !available.downloaded.empty()) pick = &available.downloaded.front();
  // With nothing to stand in, the answer is the same none as for a provider that can run, so a
  // caller cannot tell the two apart from this result.
  if (!pick) return std::nullopt;
  return SpeechFallback{pick->family_provider, pick->id, *reason};
}

std::string fallback_notice(const ModelSubstitution& s) {
  switch (s.reason) {
    case FallbackReason::NotDownloaded: return fmt::format("Using {} on this computer — {} is not downloaded", s.to_name, s.from_name);
    case FallbackReason::NoKey: return fmt::format("Using {} on this computer — {} has no API key", s.to_name, s.from_name);
    case FallbackReason::NotOnThisMac: return fmt::format("Using {} — {} is not available on this computer", s.to_name, s.from_name);
  }
  return {};
}

namespace {

ProviderAvailability availability_of(const account::RuntimeSource& keys, const std::vector<const reg::CatalogModel*>& downloaded) {
  ProviderAvailability ctx;
  for (const auto* m : downloaded) {
    if (auto family = family_provider(m->engine)) ctx.downloaded.push_back({std::string(m->id), std::string(*family)});
  }
  // The key source is captured by value because the test outlives this call. The key is looked up
  // at each test, and an empty key counts as none.
  ctx.has_key = [keys](std::string_view id) {
    const auto key = llm::api_key_for(keys, id);
    return key && !key->empty();
  };
  return ctx;
}

}  // namespace

ProviderAvailability provider_context(const account::RuntimeSource& keys) {
  return availability_of(keys, reg::downloaded_models());
}

DownloadedNow downloaded_now(const account::RuntimeSource& keys) {
  // One lookup serves both lists, so the speech models and the text models describe the same
  // moment.
  const auto downloaded = reg::downloaded_models();
  DownloadedNow out{availability_of(keys, downloaded), {}};
  for (const auto* m : downloaded)
    if (m->engine == reg::ModelEngine::Llama) out.text_models.push_back({std::string(m->id), std::string(m->name)});
  return out;
}

namespace {

// Changes the speech settings in place and returns the record of the change; with none returned,
// the settings are untouched.
std::optional<ModelSubstitution> speech_substitution(settings::Settings& s, const ProviderAvailability& available) {
  const auto fallback = speech_provider_fallback(s.stt, available);
  if (!fallback) return std::nullopt;
  // This is a reference into the settings being changed, so the display name has to be worked out
  // before the provider is overwritten below.
  const std::string& provider = s.stt.active_provider;
  std::string from;
  // A local choice is named by its model and a hosted one by its provider, since that is what is
  // missing in each case: a download or a key. An unknown provider is shown by its id.
  if (is_local_family(provider)) {
    from = catalog_name(s.stt.active_model);
  } else if (auto name = display_name(kSpeechNames, provider)) {
    from = std::string(*name);
  } else {
    from = provider;
  }
  ModelSubstitution sub{std::move(from), catalog_name(fallback->model), ModelSubstitution::Kind::Speech, fallback->reason};
  s.stt.active_provider = fallback->provider;
  s.stt.active_model = fallback->model;
  return sub;
}

}  // namespace

// Replaces speech first, then clean-up, in its own copy. Each early return after the speech step
// means that clean-up stays as configured, while a speech substitution already recorded is still
// handed back.
EffectiveSettings effective_settings(const settings::Settings& settings, const ProviderAvailability& available,
                                     const std::vector<TextModel>& text_models) {
  EffectiveSettings out{settings, {}};
  settings::Settings& s = out.settings;
  if (auto sub = speech_substitution(s, available)) out.substitutions.push_back(std::move(*sub));

  const std::string provider = s.polish.provider;
  const std::string model = s.polish.model;
  // An unset provider or a blank model leaves nothing to replace, so no notice is made for it.
  if (provider.empty() || text::trim(model).empty()) return out;
  std::optional<FallbackReason> reason;
  const TextModel* replacement = nullptr;
  if (provider == "local.llama") {
    for (const auto& t : text_models)
      if (t.id == model) return out;
    reason = FallbackReason::NotDownloaded;
    // A missing local model is replaced by the first downloaded text model; the preferred one is
    // not looked for on this path.
    if (!text_models.empty()) replacement = &text_models.front();
  } else if (display_name(kCleanupNames, provider)) {
    if (available.has_key && available.has_key(provider)) return out;
    reason = FallbackReason::NoKey;
  } else {
    // Every other id is served by the provider factory (Ollama, the hosted service, the coding
    // agents); whether it runs is for that provider to say.
    return out;
  }
  // Reached without a replacement by a provider lacking its key, or by "local.llama" with no text
  // model at all. With models A and gemma-4-e4b-it downloaded, "groq" without a key gets
  // gemma-4-e4b-it, whereas "local.llama" with a missing model has already been given A.
  if (!replacement) {
    for (const auto& t : text_models)
      if (t.id == kPreferredTextModel) replacement = &t;
    if (!replacement && !text_models.empty()) replacement = &text_models.front();
  }
  // No text model is downloaded, so the configured provider stays in place and no substitution is
  // reported.
  if (!replacement) return out;
  std::string from;
  if (provider == "local.llama") {
    from = catalog_name(model);
  } else {
    from = std::string(display_name(kCleanupNames, provider).value_or(provider));
  }
  // The reason is set on both paths that lead here, so reading it is valid; a new branch above
  // must set it too.
  out.substitutions.push_back({std::move(from), replacement->name, ModelSubstitution::Kind::Cleanup, *reason});
  s.polish.provider = "local.llama";
  s.polish.model = replacement->id;
  return out;
}

EffectiveSettings effective_settings(const account::RuntimeSource& keys, const settings::Settings& settings) {
  const DownloadedNow downloaded = downloaded_now(keys);
  return effective_settings(settings, downloaded.available, downloaded.text_models);
}

namespace {

// A null engine stays null instead of being wrapped, so callers can test the result to see whether
// there is an engine.
std::shared_ptr<stt::SttEngine> dispatcher(const std::shared_ptr<stt::local::LocalEngines>& engines,
                                           std::shared_ptr<stt::local::LocalEngine> engine) {
  if (!engine) return nullptr;
  return std::make_shared<stt::local::LocalDispatcher>(engines, std::move(engine));
}

// The part of a tag before its first "_" or "-", as written.
std::string_view tag_base(std::string_view tag) { return tag.substr(0, tag.find_first_of("_-")); }

}  // namespace

// Despite its name, this returns an engine when it can and a sentence only when it cannot.
// "local.auto" takes one engine from the plan; a local model that does not list the language hands
// over to a downloaded Whisper model; everything else goes to the provider registry.
EngineOrMessage no_speech_engine_message(stt::SpeechEngines& speech, const settings::Settings& settings,
                                         const std::optional<std::string>& language, const ProviderAvailability& available) {
  settings::Settings s = settings;
  if (auto fallback = speech_provider_fallback(s.stt, available)) {
    core::log::info("vorbellix_lib::stt", "{} / {}: {}; transcribing with {} on this computer", s.stt.active_provider,
                    s.stt.active_model, fallback_reason_name(fallback->reason), fallback->model);
    s.stt.active_provider = fallback->provider;
    s.stt.active_model = fallback->model;
  }
  const std::string& provider = s.stt.active_provider;
  if (provider == "local.auto") {
    const stt::ModelPlan plan = stt::plan_models(speech, s);
    // The given language's base comes first, then the plan's first language, and "en" only when
    // both are missing.
    std::string tag = "en";
    if (auto base = language ? reg::base_language(*language) : std::nullopt) {
      tag = *base;
    } else if (!plan.languages.empty()) {
      tag = plan.languages.front();
    }
    if (auto engine = dispatcher(speech.local, stt::engine_for_language_logged(plan, tag))) return engine;
    return stt::no_local_engine_message(tag);
  }
  if (language && is_local_family(provider)) {
    const reg::CatalogModel* model = nullptr;
    for (const auto& d : available.downloaded)
      if (d.id == s.stt.active_model) model = reg::find_model(d.id);
    if (model == nullptr && !available.downloaded.empty()) model = reg::find_model(available.downloaded.front().id);
    // Only the base is compared with the catalog's list: "pt-BR" is looked up as "pt". A model
    // that lists no languages skips the check.
    const std::string_view base = tag_base(*language);
    if (model != nullptr && !model->languages.empty() &&
        std::find(model->languages.begin(), model->languages.end(), base) == model->languages.end()) {
      const reg::CatalogModel* whisper = nullptr;
      // Takes the first downloaded Whisper model that the catalog still knows; an id without a
      // catalog entry is passed over.
      for (const auto& d : available.downloaded) {
        if (d.family_provider != "local.whisper") continue;
        whisper = reg::find_model(d.id);
        if (whisper != nullptr) break;
      }
      if (whisper == nullptr) {
        return fmt::format("{} does not recognise this language ({}). Download a Whisper model in Settings", model->name,
                           *language);
      }
      core::log::info(kTarget, "{} does not transcribe {}; this dictation goes to {}", model->name, *language,
                      whisper->name);
      if (auto engine = dispatcher(speech.local, stt::local::make_local_engine(speech.local->cache, *whisper)))
        return engine;
      return fmt::format("{} cannot be loaded", whisper->name);
    }
  }
  // Hosted providers, dictations without a known language and local models that list the language
  // all end here. A null engine from the registry becomes the message below.
  if (auto engine = stt::provider_registry(speech, provider, s)) return std::shared_ptr<stt::SttEngine>(std::move(engine));
  return std::string("No speech model is downloaded");
}

std::optional<settings::Transform> translate_to_mode(std::string_view code) {
  const auto name = llm::language_name(code);
  if (!name) return std::nullopt;
  // Built in memory for this one use. If the code's name is "German", the description reads "Any
  // language in, German out".
  settings::Transform t;
  t.id = "translate_to";
  t.name = fmt::format("Translate to {}", *name);
  t.description = fmt::format("Any language in, {} out", *name);
  // The quoted list marker joins the two halves, so the prompt runs on as: starting with "- ";
  // keep the greeting line.
  t.system = fmt::format(fmt::runtime(kTranslateFirst), *name) + "\"- \"" + fmt::format(fmt::runtime(kTranslateSecond), *name);
  t.kind = settings::TransformKind::Ai;
  t.builtin = true;
  t.needs_spoken_code = false;
  return t;
}

core::Result<std::optional<std::string>, std::string> last_confident_language(db::Connection& conn) {
  // COALESCE lets an entry without a confidence flag count as confident. A database failure comes
  // back as an error text, which is distinct from a successful result holding no language.
  auto stmt = VX_TRY_AS(conn.prepare(
      "SELECT language FROM entries\n             WHERE language IS NOT NULL AND language != ''\n"
      "               AND COALESCE(language_low_confidence, 0) = 0\n             ORDER BY id DESC LIMIT 1"), core::message_of);
  const bool row = VX_TRY_AS(stmt.step(), core::message_of);
  if (!row) return std::optional<std::string>{};
  return std::optional<std::string>(VX_TRY_AS(stmt.get<std::string>(0), core::message_of));
}

std::vector<std::string> recent_history_languages(db::Connection& conn) {
  // The 200 newest entries are taken before those without a language are dropped, so such entries
  // use up places. With en 120 times, de 40, fr 3 and es 2, the result is en, de, fr.
  auto stmt = conn.prepare(
      "SELECT language FROM (SELECT id, language FROM entries ORDER BY id DESC LIMIT 200)\n"
      "             WHERE language IS NOT NULL AND language != ''\n             GROUP BY language\n"
      "             HAVING COUNT(*) >= 3\n             ORDER BY COUNT(*) DESC, MAX(id) DESC\n             LIMIT 3");
  if (!stmt) return {};
  std::vector<std::string> out;
  const auto walked = stmt->each_row([&](const db::Row& row) -> db::Status {
    out.push_back(VX_TRY(row.get<std::string>(0)));
    return {};
  });
  // A walk that fails part-way gives an empty list, not the languages read so far.
  if (!walked) return {};
  return out;
}

std::optional<stt::ModelPlan> plan_auto_route(stt::SpeechEngines& speech, const settings::Settings& settings,
                                              const std::vector<std::string>& recent,
                                              const std::optional<std::string>& hint) {
  if (settings.stt.active_provider != "local.auto") return std::nullopt;
  stt::ModelPlan plan = stt::plan_models(speech, settings);
  // Only the expected languages are replaced; the engines stay as plan_models set them.
  plan.languages = reg::effective_languages(settings.stt.languages, recent, hint);
  return plan;
}

std::optional<SpeechRoute> plan_speech_route(SharedState& state, const settings::Settings& settings) {
  if (settings.stt.active_provider != "local.auto") return std::nullopt;
  std::optional<std::string> keyboard;
  // The value is copied out and the lock released at the end of this statement, before the history
  // is read below.
  if (auto g = state.front.front_app.lock()) keyboard = (*g)->input_language;
  const std::vector<std::string> recent = recent_languages(state);
  auto plan = plan_auto_route(state.speech, settings, recent, keyboard);
  if (!plan) return std::nullopt;
  // This is also true for a plan with no engines, so an empty plan takes the single-engine way as
  // well.
  const bool whisper_only = std::all_of(plan->engines.begin(), plan->engines.end(),
                                        [](const auto& e) { return e.first == stt::EngineChoice::Whisper; });
  if (whisper_only) return std::nullopt;

  SpeechRoute route;
  route.auto_route = *std::move(plan);
  if (auto g = state.dictation.confident_language.lock()) route.previous_language = **g;
  // An empty remembered language counts as none, and the history is asked instead. The history
  // lock is held during that query; if the query fails, the route simply has no previous language.
  if (!route.previous_language || route.previous_language->empty()) {
    route.previous_language.reset();
    if (auto g = state.history.lock(); g && (*g)->has_value()) {
      if (auto found = last_confident_language((**g)->conn)) route.previous_language = *std::move(found);
    }
  }
  if (auto g = state.press.piece_language.lock()) route.dictation_language = **g;
  // Moved only now, because planning above still needed the keyboard language as its hint.
  route.keyboard_language = std::move(keyboard);
  return route;
}

std::vector<std::string> recent_languages(SharedState& state) {
  std::vector<std::string> out;
  if (auto g = state.history.lock(); g && (*g)->has_value()) out = recent_history_languages((**g)->conn);
  std::optional<std::string> hint;
  if (auto g = state.dictation.latest_language.lock()) hint = **g;
  // The hint goes last, so it ranks below the counted languages: en, de with hint fr becomes en,
  // de, fr, while hint de changes nothing. The result holds at most four.
  if (hint && std::find(out.begin(), out.end(), *hint) == out.end()) out.push_back(*std::move(hint));
  return out;
}

std::optional<std::string> confirmed_keyboard_language(SharedState& state, const std::vector<std::string>& recent) {
  std::optional<std::string> keyboard;
  if (auto g = state.front.front_app.lock()) keyboard = (*g)->input_language;
  if (!keyboard) return std::nullopt;
  std::optional<std::string> wanted;
  if (auto g = state.dictation.latest_language.lock()) wanted = **g;
  // The recent list is used only when there is no latest language. With latest en, recent de and
  // keyboard de the answer is none, because the latest language decides.
  if (!wanted && !recent.empty()) wanted = recent.front();
  if (!wanted || *wanted != *keyboard) return std::nullopt;
  if (!stt::local::whisper_priming::priming_prompt(*keyboard)) return std::nullopt;
  return keyboard;
}

session::TranscriptionRequest route_decision_request(const SpeechRoute& route, const settings::Settings& settings,
                                                     const std::optional<std::string>& mode_language) {
  session::TranscriptionRequest request;
  request.engine_mode = session::AutoRouting{route.auto_route.auto_detect};
  request.candidate_languages = route.languages();
  // The third signal is left empty here; the route carries only the previous and the keyboard
  // language for this purpose.
  request.language_signals = {route.previous_language, route.keyboard_language, std::nullopt};
  request.route_hint = route.dictation_language;
  request.settings = &settings;
  request.mode_language = mode_language;
  return request;
}

}  // namespace vorbellix::pipeline
