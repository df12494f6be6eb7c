/*
 * Decodes a stretch of audio in a decided language through nested levels of retry. The outer level
 * walks the router's engines for that language and excludes each one that failed or could not be
 * made. Each engine runs with a safety net of its own: a failed translation is repeated as plain
 * transcription, then the fallback engine from the settings is tried. The innermost level repeats
 * one engine's call after network failures and rate limits. An unsure decision may first let
 * Whisper listen without a language tag, which can rewrite both the language and the decision
 * before the outer level starts.
 */
#include "pipeline/internal/session_chain.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "pipeline/internal/auto_route.hpp"
#include "stt/local/dispatcher.hpp"
#include "stt/local/model_engines.hpp"
#include "stt/local/whisper_priming.hpp"
#include "stt/registry.hpp"
#include "stt/route.hpp"
#include "text/case.hpp"

namespace vorbellix::pipeline::session {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::pipeline::session";
constexpr std::string_view kSttTarget = "vorbellix_lib::stt";
constexpr std::string_view kWhisperProvider = "local.whisper";

namespace reg = models::registry;
using stt::SttError;
using Kind = stt::SttError::Kind;

class RealTimePause final : public Pause {
 public:
  // The cancellation is looked at before the deadline, so even a zero wait answers false once the
  // dictation is cancelled. The last sleep is cut to the time left: a 50 ms wait sleeps about 20,
  // 20 and 10 ms. An empty `cancelled` means the wait runs to its end.
  bool wait(std::chrono::milliseconds duration, const std::function<bool()>& cancelled) override {
    constexpr std::chrono::milliseconds kSlice{20};
    const auto until = std::chrono::steady_clock::now() + duration;
    for (;;) {
      if (cancelled && cancelled()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, until - now));
    }
  }
};

bool is_cancelled(const SessionServices& services) { return services.cancelled && services.cancelled(); }

// The real-time pause is created once and shared by the sessions that bring none. A pause from the
// services is returned by reference, so the services must outlive its use.
Pause& pause_of(const SessionServices& services) {
  static const std::shared_ptr<Pause> real = real_time_pause();
  return services.pause ? *services.pause : *real;
}

// `cancelled` covers only a wait that was cut short, and `result` then holds the error that led to
// the wait. A cancel noticed inside an engine call arrives as an ordinary error, which is why
// callers also ask `is_cancelled`.
struct Attempts {
  core::Result<stt::Transcript, SttError> result;
  bool cancelled = false;  // the dictation was cancelled during a wait
};

// Up to three calls; only network failures and rate limits are tried again.
Attempts run_attempts(stt::SttEngine& engine, const stt::TranscribeOptions& options, std::span<const float> samples,
                      const SessionServices& services) {
  std::optional<SttError> last;
  // A cancel of the dictation also abandons a cloud request that is still waiting.
  stt::TranscribeOptions cancellable = options;
  // A check the caller set itself is kept for the engine call; the waits between attempts still
  // use the one from the services.
  if (!cancellable.cancelled) cancellable.cancelled = services.cancelled;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The clip is moved into the engine, so every attempt needs a fresh copy of the samples. The
    // length is in milliseconds: 24000 samples give 1500.
    stt::AudioClip clip{std::vector<float>(samples.begin(), samples.end()), 16000,
                        static_cast<std::uint32_t>(samples.size() * 1000 / 16000)};
    auto result = engine.transcribe(std::move(clip), cancellable);
    if (result) return {std::move(result)};
    last = result.error();
    if (last->kind != Kind::RateLimited && last->kind != Kind::Network) break;
    if (attempt + 1 == kAttempts) break;
    // The last attempt has already left the loop above, so the index stays below kAttempts - 1 and
    // the table needs no entry for it.
    std::chrono::milliseconds wait = kNetworkRetryWaits[static_cast<std::size_t>(attempt)];
    if (last->kind == Kind::RateLimited) {
      // The limit is compared unsigned, before the value becomes a signed duration, so a huge
      // figure cannot turn into a negative wait. A request equal to the limit is still waited for.
      if (last->retry_after_ms > static_cast<std::uint64_t>(kMaxRateLimitWait.count())) {
        core::log::warn(kTarget, "{} asks to wait {} ms, longer than {} ms; not waiting for it", engine.id(),
                        last->retry_after_ms, kMaxRateLimitWait.count());
        break;
      }
      wait = std::chrono::milliseconds(last->retry_after_ms);
    }
    if (!pause_of(services).wait(wait, services.cancelled)) return {std::unexpected(*last), true};
  }
  if (!last) last = SttError::provider("retry exhausted");
  return {std::unexpected(*last)};
}

// A catalog model in the target selects the local path, where the new engine is wrapped in a
// dispatcher sharing `speech.local`; that pointer must be set. Without a model the provider id
// alone decides.
std::unique_ptr<stt::SttEngine> built_in_fallback(stt::SpeechEngines& speech, const FallbackTarget& target,
                                                  const settings::Settings& settings) {
  if (target.model != nullptr) {
    auto engine = stt::local::make_local_engine(speech.local->cache, *target.model);
    if (!engine) return nullptr;
    return std::make_unique<stt::local::LocalDispatcher>(speech.local, std::move(engine));
  }
  return stt::provider_registry(speech, target.provider_id, settings);
}

// The fallback engine for this failure, or null (with the reason logged where there is one to tell).
std::unique_ptr<stt::SttEngine> fallback_for(const SttError& error, const stt::SttEngine& first,
                                             const stt::TranscribeOptions& options, const settings::Settings& settings,
                                             const SessionServices& services) {
  // These two failures end the search at once, whatever fallback the settings name.
  if (error.kind == Kind::Unauthorized || error.kind == Kind::AudioTooLong) return nullptr;
  const settings::Stt& stt = settings.stt;
  FallbackTarget target{stt.fallback_provider, nullptr};
  if (is_local_provider(target.provider_id)) {
    // Without a fallback model of its own, a local fallback means the active model. If the active
    // provider is local too, that is the engine setup that just failed, and the check below
    // refuses it.
    const std::string& model_id = stt.fallback_model ? *stt.fallback_model : stt.active_model;
    const reg::CatalogModel* model = reg::find_model(model_id);
    if (model == nullptr || !reg::is_downloaded(*model)) return nullptr;
    if (is_local_provider(stt.active_provider) && model_id == stt.active_model) return nullptr;
    // The check needs both a known language and a model that lists its languages; when either is
    // absent the model is accepted. Only the base of the tag is compared, so a regional tag
    // matches its plain language.
    if (options.language && !model->languages.empty()) {
      const std::string_view base = text::base_language(*options.language);
      if (std::find(model->languages.begin(), model->languages.end(), base) == model->languages.end()) {
        core::log::info(kSttTarget, "the fallback {} does not transcribe {}", model->name,
                        stt::route::debug_form(options.language));
        return nullptr;
      }
    }
    target.model = model;
  }
  std::unique_ptr<stt::SttEngine> engine;
  // An injected factory wins over the built-in engines, even when both are given.
  if (services.fallback_engine) {
    engine = services.fallback_engine(target, settings);
  } else if (services.speech) {
    engine = built_in_fallback(*services.speech, target, settings);
  } else {
    core::log::info(kTarget, "{} failed and no engines were given for the fallback {}", first.id(), target.provider_id);
    return nullptr;
  }
  if (!engine) return nullptr;
  // Only an engine that does not run locally needs a key. `has_key` replaces the normal lookup
  // when set, and the lookup must cope with absent speech engines because the injected factory
  // works without them.
  if (!engine->capabilities().runs_locally) {
    const bool keyed = services.has_key ? services.has_key(target.provider_id)
                                        : stt::route::has_api_key(services.speech ? services.speech->keys : account::RuntimeSource(),
                                                                  target.provider_id);
    if (!keyed) {
      core::log::info(kTarget, "{} failed and the fallback {} has no key", first.id(), target.provider_id);
      return nullptr;
    }
  }
  return engine;
}

bool is_whisper_choice(stt::EngineChoice choice) {
  return choice == stt::EngineChoice::Whisper || choice == stt::EngineChoice::WhisperkitTurbo ||
         choice == stt::EngineChoice::WhisperkitSmall;
}

// The choice is made at compile time for each alternative of the decision: one without a `p`
// member gives 0, so a new alternative needs no change here.
float p_of(const LanguageDecision& decision) {
  return std::visit(
      [](const auto& d) -> float {
        if constexpr (requires { d.p; })
          return d.p;
        else
          return 0.0f;
      },
      decision);
}

std::optional<std::string> second_of(const LanguageDecision& decision) {
  if (const auto* u = std::get_if<Uncertain>(&decision)) return u->second;
  if (const auto* u = std::get_if<Unscored>(&decision)) return u->second;
  return std::nullopt;
}

TranscriptionOutcome chain_outcome(stt::Transcript transcript, std::string language, bool style_sample,
                                   LanguageDecision decision, std::optional<float> language_id_ms,
                                   const stt::EngineForLanguage& pick) {
  TranscriptionOutcome out;
  out.transcript = std::move(transcript);
  out.language = std::move(language);
  out.style_sample = style_sample;
  Routing routing;
  routing.decision = std::move(decision);
  routing.language_id_ms = language_id_ms;
  // The order matters: the gap check reads index 0 as the engine of the run it decoded.
  routing.engine_choice = {stt::choice_byte(pick.chosen), static_cast<std::uint8_t>(pick.best)};
  out.routing = std::move(routing);
  return out;
}

}  // namespace

std::shared_ptr<Pause> real_time_pause() { return std::make_shared<RealTimePause>(); }

// Whole ids are compared, not the "local." prefix. A new local engine must be added here, or
// `fallback_for` would look for it without a catalog model.
bool is_local_provider(std::string_view provider_id) {
  return provider_id == "local.whisper" || provider_id == "local.parakeet" || provider_id == "local.qwen" ||
         provider_id == "local.auto";
}

// The tag goes into both `prompt` and `language`, and the copy has to come before the move. An
// empty tag clears both, whatever the given options held.
stt::TranscribeOptions options_with_language(const stt::TranscribeOptions& options, std::optional<std::string> tag) {
  stt::TranscribeOptions out = options;
  out.prompt = tag;
  out.language = std::move(tag);
  return out;
}

// Translation is worked out anew from the settings and this engine, overriding the flag in
// `options`. An engine that cannot translate is thus asked for a plain transcript.
stt::TranscribeOptions options_for_engine(const settings::Settings& settings, const stt::TranscribeOptions& options,
                                          const stt::SttEngine& engine, std::optional<std::string> tag) {
  stt::TranscribeOptions out = options_with_language(options, std::move(tag));
  out.translate = settings.stt.translate_to_english && engine.capabilities().supports_translation;
  return out;
}

// Up to three rounds of attempts run in order: as asked, without translation, and on the fallback
// engine. A wait cut short by a cancel ends the sequence at once with the latest error.
core::Result<stt::Transcript, SttError> transcribe_with_fallback(stt::SttEngine& engine,
                                                                const stt::TranscribeOptions& options,
                                                                std::span<const float> samples,
                                                                const settings::Settings& settings,
                                                                const SessionServices& services) {
  Attempts first = run_attempts(engine, options, samples, services);
  if (first.result || first.cancelled) return std::move(first.result);
  if (options.translate) {
    core::log::warn(kTarget, "{} could not translate ({}); transcribing instead", engine.id(),
                    first.result.error().message());
    stt::TranscribeOptions plain = options;
    plain.translate = false;
    first = run_attempts(engine, plain, samples, services);
    if (first.result || first.cancelled) return std::move(first.result);
  }
  // This second look at the cancellation catches one that came during the engine call itself,
  // which `first.cancelled` does not record.
  if (!settings.stt.fallback_on_error || is_cancelled(services)) return std::move(first.result);

  const SttError error = first.result.error();
  std::unique_ptr<stt::SttEngine> fallback = fallback_for(error, engine, options, settings, services);
  if (!fallback) return std::move(first.result);
  const std::string& fallback_id = settings.stt.fallback_provider;
  core::log::warn(kTarget, "{} failed ({}); falling back to {}", engine.id(), error.message(), fallback_id);
  // The fallback starts from the original options, so it may translate even after the first engine
  // had to give that up. If it fails as well, its error is the one returned and the first survives
  // only in the log.
  stt::TranscribeOptions fallback_options = options;
  fallback_options.translate = settings.stt.translate_to_english && fallback->capabilities().supports_translation;
  if (options.translate && !fallback->capabilities().supports_translation)
    core::log::warn(kTarget, "{} cannot translate; falling back untranslated", fallback_id);
  return std::move(run_attempts(*fallback, fallback_options, samples, services).result);
}

namespace {

// The language Whisper heard, as a base language, when it is the guess or one of the candidates;
// the guess when it heard none it could name; nothing when it heard one outside them.
std::optional<std::string> accepted_heard_language(const std::optional<std::string>& heard, const std::string& lang,
                                                   const std::vector<std::string>& candidate_languages) {
  const std::optional<std::string> heard_base = heard ? base_language(*heard) : std::optional<std::string>();
  if (!heard_base) return lang;
  const std::vector<std::string> candidates = base_languages(candidate_languages);
  // With the guess de and the candidates de and en, a heard en-US is accepted as en, while a heard
  // fr gives nothing. The guess itself is accepted even if the candidates do not list it.
  if (*heard_base == lang || std::find(candidates.begin(), candidates.end(), *heard_base) != candidates.end())
    return heard_base;
  return std::nullopt;
}

// An unsure decision lets Whisper listen first. Its transcript is the outcome when the language it
// heard is acceptable and Whisper is also the engine for that language; otherwise the chain goes on
// with the language it heard (nothing is returned), and the decision is rewritten to name it.
core::Result<std::optional<TranscriptionOutcome>, SttError> listen_with_whisper(
    std::span<const float> samples, const stt::TranscribeOptions& base, const settings::Settings& settings,
    const TranscriptionRequest& request, stt::SpeechRouter& router, std::string& lang, LanguageDecision& decision,
    std::optional<float> language_id_ms) {
  const stt::EngineForLanguage guess = router.engine_for_language(lang, {});
  if (!guess.chosen) return std::unexpected(no_engine_for(lang));
  const stt::EngineChoice whisper = *guess.chosen;
  // When the best engine for the guess is not a Whisper one, or cannot be made, there is nothing
  // to listen with. The language and decision then stay as they were and the normal chain takes
  // over.
  std::unique_ptr<stt::SttEngine> engine = is_whisper_choice(whisper) ? router.engine_for_choice(whisper, lang) : nullptr;
  if (!engine) return std::nullopt;
  // No language tag is passed, so Whisper is not tied to the guess.
  auto heard = VX_TRY(transcribe_with_fallback(*engine, options_for_engine(settings, base, *engine, std::nullopt),
                                               samples, settings, request.services));
  const std::optional<std::string> accepted =
      accepted_heard_language(heard.language, lang, request.candidate_languages);
  const std::string new_lang = accepted.value_or(lang);
  // Engines are chosen per language, so the choice is asked for again with the language that was
  // heard.
  const stt::EngineForLanguage pick = router.engine_for_language(new_lang, {});
  if (new_lang != lang) {
    core::log::info(kTarget, "uncertain between {} and {}; {} heard {}", lang,
                    stt::route::debug_form(second_of(decision)), stt::engine_choice_id(whisper),
                    stt::route::debug_form(heard.language));
    // The old guess becomes the second language and the score is kept: guess de, heard en gives en
    // with de second. This must run before `lang` is overwritten.
    decision = Uncertain{new_lang, lang, p_of(decision)};
  }
  lang = new_lang;
  // A transcript in an unacceptable language is thrown away and the guess is decoded again. One in
  // an accepted language is also dropped if another engine is the first choice for it, but the new
  // language is kept.
  if (!accepted || pick.chosen != whisper) return std::nullopt;
  heard.language = lang;
  return chain_outcome(std::move(heard), lang, false, std::move(decision), language_id_ms, pick);
}

// The engines for the language, best first, until one transcribes; a cancel ends the chain.
core::Result<TranscriptionOutcome, SttError> run_engine_chain(std::span<const float> samples,
                                                              const stt::TranscribeOptions& base,
                                                              const settings::Settings& settings,
                                                              const SessionServices& services, const std::string& lang,
                                                              LanguageDecision decision,
                                                              std::optional<float> language_id_ms,
                                                              stt::SpeechRouter& router) {
  // Grows by one choice on each round that does not return, which is what lets the loop come to an
  // end.
  std::vector<stt::EngineChoice> tried;
  std::optional<SttError> last_error;
  for (;;) {
    const stt::EngineForLanguage pick = router.engine_for_language(lang, tried);
    // The error of the last engine that ran is preferred; the "no engine" error appears only if
    // none got as far as transcribing.
    if (!pick.chosen) return std::unexpected(last_error ? *last_error : no_engine_for(lang));
    const stt::EngineChoice choice = *pick.chosen;
    if (std::find(tried.begin(), tried.end(), choice) != tried.end()) {
      // A router that answers an excluded choice again would never let the chain end.
      return std::unexpected(last_error ? *last_error : no_engine_for(lang));
    }
    std::unique_ptr<stt::SttEngine> engine = router.engine_for_choice(choice, lang);
    if (!engine) {
      tried.push_back(choice);
      continue;
    }
    // Built from `base` on every round, so one engine's language and translation settings do not
    // carry over to the next.
    const stt::TranscribeOptions options = options_for_engine(settings, base, *engine, lang);
    auto transcript = transcribe_with_fallback(*engine, options, samples, settings, services);
    if (!transcript) {
      core::log::warn(kTarget, "{} failed on {} ({}); trying the next engine", stt::engine_choice_id(choice), lang,
                      transcript.error().message());
      last_error = transcript.error();
      tried.push_back(choice);
      if (is_cancelled(services)) return std::unexpected(*last_error);
      continue;
    }
    // The transcript's provider is checked instead of `choice`, because the fallback from the
    // settings may have produced the text.
    const bool style = transcript->provider == kWhisperProvider && !options.translate &&
                       stt::local::whisper_priming::priming_prompt(lang).has_value();
    return chain_outcome(std::move(*transcript), lang, style, std::move(decision), language_id_ms, pick);
  }
}

}  // namespace

core::Result<TranscriptionOutcome, SttError> transcribe_in_language(std::span<const float> samples,
                                                                    const stt::TranscribeOptions& base,
                                                                    LanguageDecision decision,
                                                                    std::optional<float> language_id_ms,
                                                                    const TranscriptionRequest& request,
                                                                    stt::SpeechRouter& router) {
  static const settings::Settings kDefaults;
  const settings::Settings& settings = request.settings ? *request.settings : kDefaults;
  // A copy, because listening may change the language while the decision is rewritten in step with
  // it. Both changes reach the chain below.
  std::string lang = primary_language(decision);
  if (is_low_confidence(decision) && !base.translate) {
    std::optional<TranscriptionOutcome> heard =
        VX_TRY(listen_with_whisper(samples, base, settings, request, router, lang, decision, language_id_ms));
    if (heard) return std::move(*heard);
  }
  return run_engine_chain(samples, base, settings, request.services, lang, std::move(decision), language_id_ms,
                          router);
}

}  // namespace vorbellix::pipeline::session
