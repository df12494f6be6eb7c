#pragma once
// Stretches the local Whisper model left out: voiced audio of at least 800 ms that none of its
// segments covers is decoded again on its own, kept unless it only repeats the words around it, and
// spliced into the run in time order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pipeline/internal/session_runs.hpp"
#include "pipeline/session.hpp"
#include "stt/language_engines.hpp"

namespace vorbellix::pipeline::session {

inline constexpr std::uint32_t kMinGapMs = 800;

struct GapCheck {
  LanguageRun run;
  std::span<const float> samples;  // what the run was decoded from
  std::uint32_t offset_ms = 0;     // the run's start within the dictation
  const std::vector<SpeechStretch>& stretches;  // of the whole dictation
  std::optional<std::string> fixed_language;
};

struct GapResult {
  std::vector<LanguageRun> runs;
  std::optional<float> language_id_ms;
  // A decoded gap was spliced in; the runs may still be one when it matched its neighbours' language
  // and engine, and the text must then be rebuilt all the same.
  bool spliced = false;
};

// The parts of the stretches (relative to the run) that no span covers and that last at least 800 ms.
std::vector<SpeechStretch> uncovered_gaps(std::vector<SpeechStretch> clipped, std::vector<SpeechStretch> spans);

// Whether a decoded gap text is new: fewer than half of its tokens are found among its neighbours'.
bool gap_is_new(std::string_view gap_text, std::string_view neighbours);

// Never fails; a gap whose decode fails is skipped.
GapResult recheck_whisper_gaps(const GapCheck& check, const TranscriptionRequest& request, stt::SpeechRouter& router,
                               const stt::TranscribeOptions& base);

}  // namespace vorbellix::pipeline::session
