/*
 * Turns one recording into text when its language has to be worked out first. The samples are
 * scored for language, the scores are weighed with the request's hints into a decision, and the
 * voiced stretches are found when a later step needs them. A recording that may hold several
 * languages is tried run by run; if that yields nothing, it is decoded whole, and the gap check
 * may then replace that text. Time spent on scoring languages is carried through these steps, so
 * it also counts attempts that were given up.
 */
#include "pipeline/internal/auto_route.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "pipeline/internal/session_chain.hpp"
#include "pipeline/internal/session_gaps.hpp"
#include "pipeline/internal/session_runs.hpp"
#include "stt/voice.hpp"
#include "stt/model_plan.hpp"

namespace vorbellix::pipeline::session {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::pipeline::session";

}  // namespace

stt::SttError no_engine_for(std::string_view language) {
  return stt::SttError::provider(
      fmt::format("No speech model on this computer transcribes {}. Download one in Settings", language));
}

// Only gathers the evidence; the choice itself is made by decide_language. The three language
// signals are passed by position, so their order in the request matters.
LanguageDecision route_for_dictation(const TranscriptionRequest& request, const std::optional<stt::LangIdResult>& scores,
                                     std::uint32_t speech_ms) {
  stt::route::LanguageEvidence evidence;
  evidence.languages = request.candidate_languages;
  evidence.forced = request.mode_language;
  // The mode's language wins over the one in the settings. With neither set, nothing is forced and
  // the other evidence counts.
  if (!evidence.forced && request.settings) evidence.forced = request.settings->stt.language;
  evidence.first_hint = request.language_signals[0];
  evidence.second_hint = request.language_signals[1];
  evidence.third_hint = request.language_signals[2];
  evidence.langid = scores;
  // The route hint comes before the caller's hint, which is used only when there is no route hint.
  evidence.sticky = request.route_hint ? request.route_hint : request.caller_hint;
  evidence.duration_ms = speech_ms;
  // get_if gives null when the engine mode is another alternative, and deciding then stays on.
  // Only an AutoRouting with auto_detect off turns it off.
  const auto* mode = std::get_if<AutoRouting>(&request.engine_mode);
  evidence.decide = mode == nullptr || mode->auto_detect;
  return stt::route::decide_language(evidence);
}

namespace {

void log_decision(const TranscriptionRequest& request, const LanguageDecision& decision,
                  const std::optional<stt::LangIdResult>& scores, std::uint32_t speech_ms) {
  core::log::info(kTarget, "language {} among {} from {} ms of speech{}", stt::route::debug_form(decision),
                  stt::route::debug_form(request.candidate_languages), speech_ms,
                  scores ? fmt::format(" (scored in {:.1f} ms)", scores->elapsed_ms) : std::string());
}

// The voiced stretches the code-switch and the gap check plan on: none when neither runs or the
// dictation is translated.
std::vector<SpeechStretch> checked_stretches(const TranscriptionRequest& request, const settings::Settings& settings,
                                             bool translate) {
  if (!(request.code_switch || request.whisper_gap_check) || translate) return {};
  const audio::VoiceModelFactory& voice = request.services.voice_model;
  // A voice model factory from the services comes first. Otherwise the Silero model is used with
  // the speech service's voice slot, or with a fresh slot when there is no speech service.
  return voiced_stretches(request.samples, settings.audio.vad_sensitivity,
                          voice ? voice
                                : stt::silero_voice_models(request.services.speech
                                                               ? request.services.speech->voice
                                                               : std::make_shared<stt::VoiceModelSlot>()));
}

// A dictation in two or more languages decoded run by run. Nothing when it makes one run or a run fails
// (the dictation is then decoded whole); the time spent scoring the runs is left in `language_id_ms`.
std::optional<core::Result<TranscriptionOutcome, stt::SttError>> decode_switched(const SwitchInputs& context) {
  std::vector<SwitchRun> runs = plan_switch_runs(context);
  if (runs.size() < 2) return std::nullopt;
  // Boundaries are refined only after the count check, because a single run has no neighbour to
  // share a boundary with.
  refine_switch_boundaries(runs, context);
  core::log::info(kTarget, "code-switch: {} runs ({})", runs.size(), describe_runs(runs));
  auto switched = transcribe_switch_runs(runs, context);
  // Only a success is handed back. A failed run is logged and becomes nullopt, so the caller never
  // gets an error from this path.
  if (switched) return switched;
  core::log::warn(kTarget, "a run failed ({}); decoding the dictation whole", switched.error().message());
  return std::nullopt;
}

// The whole dictation as one run, then its Whisper gaps decoded again; the runs they make replace it.
void recheck_gaps(TranscriptionOutcome& out, Routing& routing, const GapCheck& check, const TranscriptionRequest& request,
                  stt::SpeechRouter& speech, const stt::TranscribeOptions& base) {
  GapResult gaps = recheck_whisper_gaps(check, request, speech, base);
  // The scoring time is added even when the check leaves the transcript as it was.
  add_time(routing.language_id_ms, gaps.language_id_ms);
  // A single run with nothing spliced means the check changed nothing, so the first decode is
  // kept. The text is joined before the runs are moved away, since the join reads them.
  if (gaps.spliced || gaps.runs.size() >= 2) {
    out.transcript.text = join_run_texts(gaps.runs);
    routing.runs = std::move(gaps.runs);
  }
}

}  // namespace

core::Result<TranscriptionOutcome, stt::SttError> AutoRouter::transcribe_automatic(const TranscriptionRequest& request) {
  // Static, because `settings` may refer to it for the whole call when the request brings no
  // settings.
  static const settings::Settings kDefaults;
  const settings::Settings& settings = request.settings ? *request.settings : kDefaults;
  const std::span<const float> samples = request.samples;
  // At 16,000 samples a second, 48,000 samples give 3000 ms. Multiplying before dividing keeps the
  // milliseconds; a remainder is dropped, so 24,007 samples give 1500.
  const auto speech_ms = static_cast<std::uint32_t>(samples.size() * 1000 / 16000);
  const std::optional<stt::LangIdResult> scores = speech_->identify_language(samples);
  std::optional<float> language_id_ms;
  if (scores) language_id_ms = scores->elapsed_ms;

  const LanguageDecision decision = route_for_dictation(request, scores, speech_ms);
  log_decision(request, decision, scores, speech_ms);

  const bool translate = settings.stt.translate_to_english;
  const std::vector<SpeechStretch> stretches = checked_stretches(request, settings, translate);
  // Set only for a Fixed decision; the gap check receives it empty for the other kinds.
  std::optional<std::string> fixed;
  if (const auto* f = std::get_if<Fixed>(&decision)) fixed = f->language;
  stt::TranscribeOptions base;
  base.vocabulary = request.prompt_terms;
  base.translate = translate;

  // A Fixed decision rules out switching, and so does translation or having fewer than two
  // candidate languages.
  const bool may_switch = std::holds_alternative<Confident>(decision) || std::holds_alternative<Uncertain>(decision);
  if (request.code_switch && !translate && may_switch && request.candidate_languages.size() >= 2) {
    std::optional<float> switch_ms = language_id_ms;
    auto switched = decode_switched({samples, speech_ms, stretches, decision, request, *speech_, base, switch_ms});
    // A successful switched decode is final: the whole decode and the gap check below are not
    // reached.
    if (switched) return std::move(*switched);
    language_id_ms = switch_ms;
  }

  TranscriptionOutcome out = VX_TRY(transcribe_in_language(samples, base, decision, language_id_ms, request, *speech_));
  // The routing is taken out of the outcome, completed here and put back just before returning. In
  // between, `out.routing` must not be read.
  Routing routing = out.routing ? std::move(*out.routing) : Routing{};
  const std::string language = out.language.value_or(primary_language(routing.decision));
  // One run covering the whole recording, from 0 to speech_ms. It copies the text before the gap
  // check can replace it, and stays as the only run when that check is off or changes nothing.
  const LanguageRun whole{language, out.transcript.text, 0, speech_ms, routing.engine_choice[0]};
  routing.runs = {whole};
  if (request.whisper_gap_check && !translate) {
    recheck_gaps(out, routing, GapCheck{whole, samples, 0, stretches, fixed}, request, *speech_, base);
  }
  out.routing = std::move(routing);
  return out;
}

std::shared_ptr<AutoRouter> plan_router(stt::ModelPlan plan) {
  return std::make_shared<AutoRouter>(std::make_shared<stt::PlanRouter>(std::move(plan)));
}

}  // namespace vorbellix::pipeline::session
