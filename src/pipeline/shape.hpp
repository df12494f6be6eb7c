#pragma once
// The transcription step shared by a dictation's finishing task and the command line: the recorded
// audio becomes 16 kHz (only its voiced parts when the settings ask), the transcription session
// turns it into text, the text read ahead during the recording is joined in front, and the
// dictionary, term and rule passes shape it in the spoken language — each language run in its own
// language when the speaker switched languages.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "dictionary/types.hpp"
#include "pipeline/error.hpp"
#include "pipeline/session.hpp"
#include "pipeline/stages.hpp"
#include "settings/settings.hpp"
#include "stt/engine.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::pipeline {
struct SharedState;
}

namespace vorbellix::pipeline::shape {

// The automatic local route of a dictation: the languages to expect, in order, the router that
// decodes by language, and the language signals noted for this dictation.
struct AutoRoute {
  std::vector<std::string> languages;
  std::shared_ptr<session::Router> router;
  std::optional<std::string> previous_language;
  std::optional<std::string> keyboard_language;
  std::optional<std::string> dictation_language;  // what the read-ahead already detected
};

// One named engine, or the automatic route.
using Route = std::variant<std::shared_ptr<stt::SttEngine>, AutoRoute>;

struct ShapeRequest {
  // Mono samples still to be transcribed (after what the read-ahead covered) at the device rate.
  std::vector<float> samples;
  std::uint32_t sample_rate = 16000;
  // The joined text of the read-ahead pieces and their language.
  std::optional<std::string> readahead_text;
  std::optional<std::string> readahead_language;
  Route route;
  std::optional<std::string> mode_language;  // the dictation mode's language
  std::vector<std::string> recent_languages;
  std::optional<std::string> confirmed_keyboard_language;
  // The dictation's shared state and its cancel generation: a cancel (a newer generation) ends the
  // session's waits and retries, and the state's services make the fallback engine, check stored
  // keys and give the voice model. Without a state nothing cancels and the built-in ones serve.
  std::weak_ptr<SharedState> state;
  std::uint64_t cancel_generation = 0;
};

struct ShapedTranscript {
  std::string text;
  // The engine that produced the text; the route's engine id, or "local.auto" for the automatic
  // route, when no transcription ran.
  std::string provider;
  std::optional<std::string> language;
  // The session's transcript (its text unshaped) and routing, empty optional texts made absent.
  stt::Transcript transcript;
  std::optional<session::Routing> routing;
  StageMap substeps;  // recording, prepare, stt
  std::size_t dictionary_changes = 0;
  std::uint32_t rules_ms = 0;  // the dictionary, term and rule passes
  // The session's style sample, only when no read-ahead text was joined.
  bool session_flag = false;
};

// The dictionary section as the text passes take it.
dictionary::Dictionary to_dictionary(const settings::Dictionary& d);

// Errors: `Resample` when the audio cannot be resampled, `NoSpeech` when nothing is left to shape,
// `Transcription` with the session's error.
[[nodiscard]] core::Result<ShapedTranscript, DictationError> transcribe_and_shape(ShapeRequest request,
                                                                     const settings::Settings& settings);

// Sends "pipeline://language" with {"language", "low_confidence"} to every web view. A payload that
// cannot be written as JSON (a language that is not UTF-8) is refused before anything is sent.
[[nodiscard]] core::Status emit_pipeline_language(platform::Shell& app, std::string_view language, bool low_confidence);

}  // namespace vorbellix::pipeline::shape
