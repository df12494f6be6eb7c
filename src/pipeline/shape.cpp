/*
 * Takes one dictation from recorded samples to finished text. transcribe_and_shape prepares the
 * audio, has session_request translate the ShapeRequest for the session, and sends the transcript
 * through the dictionary and formatting passes. When preparation leaves no samples, it shapes the
 * read-ahead text alone, or reports NoSpeech if that is blank as well. The shared state is held
 * weakly and locked where it is needed, so a request without one still runs.
 * emit_pipeline_language stands apart from this path and only announces a language to the shell.
 */
#include "pipeline/shape.hpp"

#include <chrono>
#include <limits>

#include "audio/resample.hpp"
#include "core/try.hpp"
#include "dictionary/shaping.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/shell.hpp"
#include "stt/voice.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::pipeline::shape {

namespace {

using Clock = std::chrono::steady_clock;

bool has_text(const std::optional<std::string>& text) { return text && !text::is_blank(*text); }

void drop_empty(std::optional<std::string>& text) {
  if (text && text->empty()) text.reset();
}

// The state's voice model; without a state, one loaded for this request alone.
std::shared_ptr<stt::VoiceModelSlot> voice_of(const ShapeRequest& request) {
  if (const auto state = request.state.lock()) return state->speech.voice;
  return std::make_shared<stt::VoiceModelSlot>();
}

// The result keeps a pointer to settings rather than a copy, so they must outlive the session that
// uses it.
session::TranscriptionRequest session_request(ShapeRequest& request, std::vector<float> samples,
                                              const settings::Settings& settings) {
  session::TranscriptionRequest out;
  out.samples = std::move(samples);
  out.settings = &settings;
  out.mode_language = request.mode_language;
  out.code_switch = true;
  out.whisper_gap_check = true;
  out.named_languages = request.recent_languages;
  out.named_hint = request.confirmed_keyboard_language;
  if (const auto state = request.state.lock()) {
    const auto held = services(*state);
    const Services& svc = *held;
    // The callback holds the state weakly, so it does not prolong its life. A state that is gone
    // counts as cancelled, as does a generation other than the one captured here.
    out.services.cancelled = [weak = request.state, generation = request.cancel_generation] {
      const auto s = weak.lock();
      return !s || s->dictation.cancel_generation.load() != generation;
    };
    out.services.fallback_engine = svc.fallback_engine;
    // This pointer shares ownership of the whole state while pointing at its speech member, so the
    // engines cannot go away while the session holds it.
    out.services.speech = std::shared_ptr<stt::SpeechEngines>(state, &state->speech);
    out.services.has_key = svc.has_key;
    out.services.voice_model = svc.voice_model;
  }
  // The read-ahead language is passed as a hint only when there is text that is not blank behind
  // it.
  if (has_text(request.readahead_text) && request.readahead_language) out.caller_hint = request.readahead_language;
  if (auto* engine = std::get_if<std::shared_ptr<stt::SttEngine>>(&request.route)) {
    out.engine_mode = session::NamedEngine{*engine};
  } else {
    auto& route = std::get<AutoRoute>(request.route);
    out.engine_mode = session::AutoRouting{settings.stt.auto_detect};
    out.candidate_languages = route.languages;
    out.language_signals = {route.previous_language, route.keyboard_language, std::nullopt};
    out.router = route.router;
    out.route_hint = route.dictation_language;
  }
  return out;
}

// The view points into the string held by s and must not outlive it.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

dictionary::Dictionary to_dictionary(const settings::Dictionary& d) {
  dictionary::Dictionary out;
  out.enabled = d.enabled;
  for (const auto& t : d.terms) out.terms.push_back({t.term, t.variants});
  for (const auto& r : d.replacements) out.replacements.push_back({r.from, r.to});
  return out;
}

namespace {

// Nothing to transcribe but the text read ahead while the recording went on: that text, shaped.
ShapedTranscript shape_readahead_only(const ShapeRequest& request, const dictionary::Dictionary& dictionary, bool smart,
                                      const std::string& label, ShapedTranscript out) {
  const auto passes = Clock::now();
  auto shaped = dictionary::shape_text(*request.readahead_text, dictionary, smart, view(request.readahead_language));
  out.rules_ms = core::ms_since<std::uint32_t>(passes, Clock::now());
  out.text = std::move(shaped.text);
  out.dictionary_changes = shaped.dictionary_changes;
  out.provider = label;
  out.language = request.readahead_language;
  return out;
}

// The dictionary and formatting passes over the transcribed text (`base`, joined to the read-ahead
// text when there was one): run by run when the routing switched language inside it, else whole.
dictionary::Shaped shape_transcribed(const ShapeRequest& request, const session::TranscriptionOutcome& outcome,
                                     bool joined, const std::string& base, const std::optional<std::string>& language,
                                     const dictionary::Dictionary& dictionary, bool smart) {
  std::vector<dictionary::TextRun> runs;
  if (outcome.routing)
    for (const auto& run : outcome.routing->runs) runs.push_back({run.language, run.text});
  // Without a switch the whole text is shaped at once. With one, base is not used: the list is
  // built from the read-ahead text and the separate runs, so that each piece keeps its own
  // language.
  if (!dictionary::runs_switch_language(runs)) return dictionary::shape_text(base, dictionary, smart, view(language));
  auto list = dictionary::build_run_list(joined ? view(request.readahead_text) : std::nullopt,
                                         view(request.readahead_language), view(language), runs);
  return dictionary::shape_runs(std::move(list), dictionary, smart);
}

}  // namespace

core::Result<ShapedTranscript, DictationError> transcribe_and_shape(ShapeRequest request,
                                                                     const settings::Settings& settings) {
  ShapedTranscript out;
  const auto* named = std::get_if<std::shared_ptr<stt::SttEngine>>(&request.route);
  const std::string label = named && *named ? (*named)->id() : std::string("local.auto");
  const dictionary::Dictionary dictionary = to_dictionary(settings.dictionary);
  const bool smart = settings.general.smart_formatting;

  const auto start = Clock::now();
  auto prepared = VX_TRY_AS(audio::resample_to_16k(request.samples, request.sample_rate), [](const auto& e) {
    return DictationError{DictationError::Kind::Resample, e.message()};
  });
  if (settings.audio.vad_enabled) {
    // The temporary shared pointer lasts until the call returns, which keeps the voice model slot
    // alive even if the state goes meanwhile.
    prepared = stt::speech_only_samples(prepared, settings.audio.vad_sensitivity, *voice_of(request));
  }
  record_stage_ms(out.substeps, StageKey::Prepare, core::ms_since<std::uint32_t>(start, Clock::now()));

  if (prepared.empty()) {
    if (!has_text(request.readahead_text)) return std::unexpected(DictationError{DictationError::Kind::NoSpeech, {}});
    return shape_readahead_only(request, dictionary, smart, label, std::move(out));
  }

  // A rate of 0 becomes 1 so that the division below is defined. The length comes from the samples
  // as recorded, before silence was removed: 96000 samples at 48000 Hz are 2000 ms. It is computed
  // in 64 bits and capped to what the stage's 32-bit value can hold.
  const std::uint32_t rate = request.sample_rate > 1 ? request.sample_rate : 1;
  const std::uint64_t recording_ms = static_cast<std::uint64_t>(request.samples.size()) * 1000 / rate;
  record_stage_ms(out.substeps, StageKey::Recording,
                  static_cast<std::uint32_t>(std::min<std::uint64_t>(recording_ms, std::numeric_limits<std::uint32_t>::max())));
  const auto stt_start = Clock::now();

  auto outcome = VX_TRY_AS(session::transcribe(session_request(request, std::move(prepared), settings)), [](const auto& e) {
    return DictationError{DictationError::Kind::Transcription, e.message()};
  });

  const bool joined = has_text(request.readahead_text);
  std::string base = joined ? text::join_text_pieces(*request.readahead_text, outcome.transcript.text)
                            : outcome.transcript.text;
  // A blank transcript is an error only when no read-ahead text stands in front of it; otherwise
  // that text is still shaped.
  if (!joined && text::is_blank(outcome.transcript.text))
    return std::unexpected(DictationError{DictationError::Kind::NoSpeech, {}});

  std::optional<std::string> language = outcome.language;
  // The session's language wins, and the read-ahead's stands in only when the session gave none.
  if (!language && request.readahead_text) language = request.readahead_language;

  const auto passes = Clock::now();
  // This has to come before the moves below, because it reads the outcome's runs and takes a view
  // of language.
  dictionary::Shaped shaped = shape_transcribed(request, outcome, joined, base, language, dictionary, smart);
  out.rules_ms = core::ms_since<std::uint32_t>(passes, Clock::now());
  // Measured from before the session until after the passes, so this stage already contains
  // rules_ms and the two must not be added together.
  record_stage_ms(out.substeps, StageKey::Stt, core::ms_since<std::uint32_t>(stt_start, Clock::now()));

  out.text = std::move(shaped.text);
  out.dictionary_changes = shaped.dictionary_changes;
  // Copied while the transcript is still whole, since it is moved out a few lines below.
  out.provider = outcome.transcript.provider;
  out.language = std::move(language);
  out.session_flag = !joined && outcome.style_sample;
  out.transcript = std::move(outcome.transcript);
  drop_empty(out.transcript.language);
  out.routing = std::move(outcome.routing);
  return out;
}

core::Status emit_pipeline_language(platform::Shell& app, std::string_view language, bool low_confidence) {
  const core::json::Json payload{{"language", language}, {"low_confidence", low_confidence}};
  // The dumped text is discarded; the call is made for the exception it throws on invalid UTF-8,
  // which becomes an error status before emit is reached.
  try {
    (void)payload.dump();
  } catch (const core::json::Json::exception& e) {
    return core::fail(e.what());
  }
  app.emit("pipeline://language", payload);
  return {};
}

}  // namespace vorbellix::pipeline::shape
