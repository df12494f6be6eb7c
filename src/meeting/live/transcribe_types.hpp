#pragma once
// The records of meeting transcription: the meeting's speech engines, a stretch of audio, one
// source's running language statistics and the line a transcription gives.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "stt/engine.hpp"
#include "stt/engine_choice.hpp"
#include "stt/language_engines.hpp"

namespace vorbellix::meeting::live {

// One engine for every stretch of the meeting.
struct Fixed {
  std::shared_ptr<stt::SttEngine> engine;
};

// An engine per language: `languages` are the candidates of the language decision, in the user's
// order (the first one written in a script wins a script correction).
struct Routed {
  std::vector<std::string> languages;
  std::shared_ptr<stt::SpeechRouter> router;
  bool weigh_languages = false;
};

// Shared read-only by every transcription of one meeting's work (live lines, previews, refinement).
using MeetingSpeech = std::variant<Fixed, Routed>;

// Audio as the caller hands it over: 16 kHz mono. The duration that thresholds speak of is
// end_ms - start_ms, not the sample count.
struct AudioStretch {
  std::vector<float> samples;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t duration_ms() const { return end_ms - start_ms; }
};

struct LanguageTime {
  std::string language;
  std::uint64_t speech_ms = 0;
  bool operator==(const LanguageTime&) const = default;
};

// One source's languages over a meeting. Only stretches of 5 s or more count towards
// `per_language` and `last_long_language`; entries are never removed.
struct LanguageStats {
  std::vector<LanguageTime> per_language;  // in order of first appearance
  std::optional<std::string> last_long_language;
  std::optional<std::string> last_language;
  bool operator==(const LanguageStats&) const = default;
};

struct TranscribedLine {
  std::string text;
  std::optional<std::string> language;
  // The engine choice whose engine wrote the text; stt::kNoEngineChoice with a fixed engine.
  std::uint8_t engine = stt::kNoEngineChoice;
  bool operator==(const TranscribedLine&) const = default;
};

}  // namespace vorbellix::meeting::live
