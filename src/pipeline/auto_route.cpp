#include "pipeline/auto_route.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "stt/local/whisper_priming.hpp"
#include "stt/model_plan.hpp"

namespace vorbellix::pipeline::session {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::pipeline::session";
constexpr std::string_view kWhisper = "local.whisper";

}  // namespace

stt::SttError no_engine_for(std::string_view language) {
  return stt::SttError::provider(
      fmt::format("No speech model on this Mac transcribes {}. Download one in Settings", language));
}

LanguageDecision route_for_dictation(const TranscriptionRequest& request, const std::optional<stt::LangIdResult>& scores,
                                     std::uint32_t speech_ms) {
  stt::route::LanguageEvidence evidence;
  evidence.languages = request.candidate_languages;
  evidence.forced = request.mode_language;
  if (!evidence.forced && request.settings) evidence.forced = request.settings->stt.language;
  evidence.first_hint = request.language_signals[0];
  evidence.second_hint = request.language_signals[1];
  evidence.third_hint = request.language_signals[2];
  evidence.langid = scores;
  evidence.sticky = request.route_hint ? request.route_hint : request.caller_hint;
  evidence.duration_ms = speech_ms;
  const auto* mode = std::get_if<AutoRouting>(&request.engine_mode);
  evidence.decide = mode == nullptr || mode->auto_detect;
  return stt::route::decide_language(evidence);
}

core::Result<TranscriptionOutcome, stt::SttError> AutoRouter::transcribe_automatic(const TranscriptionRequest& request) {
  const auto speech_ms = static_cast<std::uint32_t>(request.samples.size() * 1000 / 16000);
  const std::optional<stt::LangIdResult> scores = speech_->identify_language(request.samples);
  std::optional<float> language_id_ms;
  if (scores) language_id_ms = scores->elapsed_ms;

  LanguageDecision decision = route_for_dictation(request, scores, speech_ms);
  core::log::info(kTarget, "language {} among {} from {} ms of speech{}", stt::route::debug_form(decision),
                  stt::route::debug_form(request.candidate_languages), speech_ms,
                  scores ? fmt::format(" (scored in {:.1f} ms)", scores->elapsed_ms) : std::string());

  const std::string language = primary_language(decision);
  const stt::EngineForLanguage pick = speech_->engine_for_language(language, {});
  if (!pick.chosen) return std::unexpected(no_engine_for(language));
  std::unique_ptr<stt::SttEngine> engine = speech_->engine_for_choice(*pick.chosen, language);
  if (!engine) return std::unexpected(no_engine_for(language));

  const bool translate = request.settings != nullptr && request.settings->stt.translate_to_english &&
                         engine->capabilities().supports_translation;
  const bool style = engine->id() == kWhisper && !translate &&
                     stt::local::whisper_priming::priming_prompt(language).has_value();
  stt::AudioClip clip{request.samples, 16000, speech_ms};
  stt::TranscribeOptions options;
  options.vocabulary = request.prompt_terms;
  options.language = language;
  if (style) options.prompt = language;
  options.translate = translate;
  auto transcript = engine->transcribe(std::move(clip), options);
  if (!transcript) return std::unexpected(transcript.error());

  TranscriptionOutcome out;
  out.language = transcript->language ? transcript->language : std::optional(language);
  out.style_sample = style;
  Routing routing;
  const std::uint8_t chosen = static_cast<std::uint8_t>(*pick.chosen);
  routing.runs.push_back(LanguageRun{*out.language, transcript->text, 0, speech_ms, chosen});
  routing.decision = std::move(decision);
  routing.language_id_ms = language_id_ms;
  routing.engine_choice = {chosen, static_cast<std::uint8_t>(pick.best)};
  out.routing = std::move(routing);
  out.transcript = std::move(*transcript);
  return out;
}

std::shared_ptr<AutoRouter> plan_router(const settings::Settings& settings) { return plan_router(stt::plan_models(settings)); }

std::shared_ptr<AutoRouter> plan_router(stt::ModelPlan plan) {
  return std::make_shared<AutoRouter>(std::make_shared<stt::PlanRouter>(std::move(plan)));
}

}  // namespace vorbellix::pipeline::session
