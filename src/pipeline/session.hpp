#pragma once
// The transcription session: one stretch of recorded speech (16 kHz mono) becomes text, and the
// dictation's spoken language is decided.
//
// A route either names one engine, which transcribes (in a hinted language first when there is
// one) and whose result is checked against the user's recent languages, or leaves the engine to
// the automatic route, whose router decides the language and the runs. Afterwards echoes of the
// prompt terms are taken out of the text.
#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/voice_detector.hpp"
#include "core/error.hpp"
#include "models/registry.hpp"
#include "models/languages.hpp"
#include "settings/settings.hpp"
#include "stt/engine.hpp"
#include "stt/route.hpp"
#include "stt/speech_engines.hpp"

namespace vorbellix::pipeline::session {

// ---- the language decision -------------------------------------------------------------------

using stt::route::Confident;
using stt::route::Fixed;
using stt::route::Heard;
using stt::route::LanguageDecision;
using stt::route::Uncertain;
using stt::route::Unscored;

// `language` of Fixed, Confident and Heard; `top` of Uncertain; `guess` of Unscored.
const std::string& primary_language(const LanguageDecision& decision);
// Uncertain and Unscored.
bool is_low_confidence(const LanguageDecision& decision);

// ---- records ---------------------------------------------------------------------------------

// One run of the result in one language, in time order.
struct LanguageRun {
  std::string language;
  std::string text;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::uint8_t engine = 0;  // the engine choice that decoded it
};

struct Routing {
  std::vector<LanguageRun> runs;
  LanguageDecision decision;
  std::optional<float> language_id_ms;  // summed over every identification of the session
  // The engine choice that decoded the main text, and the preferred one of its language.
  std::array<std::uint8_t, 2> engine_choice{};
};

struct TranscriptionOutcome {
  stt::Transcript transcript;  // `provider` is the engine that produced the main text
  std::optional<std::string> language;
  bool style_sample = false;  // the local Whisper model decoded it with the language's priming sentence
  std::optional<Routing> routing;  // automatic routing only
};

struct TranscriptionRequest;

// The automatic route of a dictation. It identifies the spoken language, decides it among the
// candidates, picks the engines per language and decodes the recording, reporting its runs and
// decision.
class Router {
 public:
  virtual ~Router() = default;
  [[nodiscard]] virtual core::Result<TranscriptionOutcome, stt::SttError> transcribe_automatic(const TranscriptionRequest& request) = 0;
};

// How the engine chain waits between attempts. The product waits in real time; tests move a virtual
// clock instead.
class Pause {
 public:
  virtual ~Pause() = default;
  // Waits `duration`, ending at once when `cancelled` answers true; answers false then.
  virtual bool wait(std::chrono::milliseconds duration, const std::function<bool()>& cancelled) = 0;
};
// Real time, looking at the cancellation every 20 ms.
std::shared_ptr<Pause> real_time_pause();

// The fallback engine the settings name: a cloud provider id, or a local id with its catalog model.
struct FallbackTarget {
  std::string provider_id;
  const models::registry::CatalogModel* model = nullptr;  // local ids only
};

// What the session needs besides the engines; every member but the fallback's engines has a product
// default when empty.
struct SessionServices {
  std::shared_ptr<Pause> pause;       // real time
  std::function<bool()> cancelled;    // never: the dictation was cancelled, stop waiting and retrying
  // The engine of the fallback (a local dispatcher for a catalog model, else the provider registry's
  // cloud engine); null when none can be made.
  std::function<std::unique_ptr<stt::SttEngine>(const FallbackTarget&, const settings::Settings&)> fallback_engine;
  // The engines the built-in fallback comes from (the application's own, with their keys and caches);
  // with neither this nor `fallback_engine` there is no fallback.
  std::shared_ptr<stt::SpeechEngines> speech;
  std::function<bool(std::string_view provider_id)> has_key;  // a stored API key
  audio::VoiceModelFactory voice_model;                        // the Silero voice model
};

struct NamedEngine {
  std::shared_ptr<stt::SttEngine> engine;
};
struct AutoRouting {
  bool auto_detect = true;  // the decision may choose among several languages
};
using EngineMode = std::variant<NamedEngine, AutoRouting>;

struct TranscriptionRequest {
  std::vector<float> samples;  // 16 kHz mono
  EngineMode engine_mode = AutoRouting{};
  // Automatic routing.
  std::vector<std::string> candidate_languages;
  std::array<std::optional<std::string>, 3> language_signals;
  std::shared_ptr<Router> router;
  std::optional<std::string> route_hint;  // the language the read-ahead already detected
  bool code_switch = false;
  bool whisper_gap_check = false;
  // Both modes: the language of text already read ahead, when that text is not blank.
  std::optional<std::string> caller_hint;
  // Named engine.
  std::vector<std::string> named_languages;
  std::optional<std::string> named_hint;
  // The snapshot the caller owns for the whole session.
  const settings::Settings* settings = nullptr;
  std::optional<std::string> mode_language;  // the dictation mode's language, over the speech section's
  // Set by `transcribe`.
  std::vector<std::string> prompt_terms;
  SessionServices services;
};

// ---- operations ------------------------------------------------------------------------------

// Adds the dictionary's prompt terms, runs `transcribe_recording`, then takes echoes of the prompt
// out of the text and of every run's text. An engine error is passed on unchanged.
[[nodiscard]] core::Result<TranscriptionOutcome, stt::SttError> transcribe(TranscriptionRequest request);

// Everything of `transcribe` but the echo step.
[[nodiscard]] core::Result<TranscriptionOutcome, stt::SttError> transcribe_recording(const TranscriptionRequest& request);

// The base code rule of every language comparison: en-US gives en, yue stays yue, e and engl give none.
using models::registry::base_language;
using models::registry::base_languages;

// The language of a text from the script of its letters, matched against `hint` and then
// `languages`; none for a text without letters.
std::optional<std::string> language_from_script(std::string_view text, const std::optional<std::string>& hint,
                                                const std::vector<std::string>& languages);

}  // namespace vorbellix::pipeline::session
