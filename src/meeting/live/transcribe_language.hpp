#pragma once
// The language of a meeting line: per-source statistics that steer the next stretches, the hint
// an engine gets, the language decision of an engine-per-language meeting, the settling of an
// uncertain decision by the script the words come out in, and the script correction before the
// line checks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "meeting/live/transcribe_types.hpp"
#include "stt/engine.hpp"
#include "stt/engine_choice.hpp"
#include "stt/route.hpp"

namespace vorbellix::meeting::live {

// Stretches this long or longer count in the statistics and get no hint: the engine detects.
inline constexpr std::int64_t kLongStretchMs = 5000;
// A dominant language needs this much counted speech and this share of it.
inline constexpr float kDominantTotalMs = 15000.0f;
inline constexpr float kDominantShare = 0.75f;

// The language decision, replaceable so its inputs can be checked.
using DecideLanguage =
    std::function<stt::route::LanguageDecision(const stt::route::LanguageEvidence&, const stt::route::LanguageTuning&)>;

std::optional<std::string> dominant_language(const LanguageStats& stats);

std::optional<std::string> line_language(const LanguageStats& stats, const std::optional<std::string>& imposed,
                                         std::int64_t duration_ms);

// The dictionary terms as vocabulary, the language as hint, no prompt text.
stt::TranscribeOptions decode_hints(const std::optional<std::string>& language, std::span<const std::string> terms);

void note_line_language(LanguageStats& stats, const std::optional<std::string>& language, std::int64_t duration_ms);

// The language every variant of a decision carries.
const std::string& decided_language(const stt::route::LanguageDecision& decision);

// The signals and weights handed to the decision for one stretch.
stt::route::LanguageEvidence line_evidence(const Routed& speech, std::span<const float> samples,
                                           const LanguageStats& stats, const std::optional<std::string>& imposed);
stt::route::LanguageTuning line_tuning(const LanguageStats& stats);

stt::route::LanguageDecision decide_line_language(const Routed& speech, std::span<const float> samples,
                                                  const LanguageStats& stats,
                                                  const std::optional<std::string>& imposed,
                                                  const DecideLanguage& decide = stt::route::decide_language);

struct SettledLine {
  std::string language;
  std::string text;
  std::shared_ptr<stt::SttEngine> engine;
  stt::EngineChoice choice = stt::EngineChoice::Whisper;
};

// Decodes an uncertain stretch once with an engine that detects the language itself, when the two
// likely languages are written in different scripts, and takes the language whose script the words
// came out in. Runs the engine on the calling thread.
std::optional<SettledLine> settle_language(const stt::route::LanguageDecision& decision, const Routed& speech,
                                           const stt::AudioClip& clip, std::span<const std::string> terms);

// Corrects the language by the script of the text, notes it in the statistics and checks the line.
std::optional<TranscribedLine> finish_routed_line(std::span<const std::string> languages, LanguageStats& stats,
                                                  std::string_view text, std::span<const std::string> terms,
                                                  std::int64_t duration_ms, const std::string& language,
                                                  std::uint8_t choice);

}  // namespace vorbellix::meeting::live
