#pragma once
// Voiced stretches of a recording and the code-switch runs of a dictation: the stretches are judged
// one by one for a confident other language among the user's, the runs of one language are planned
// between the pauses, their boundaries are refined on short stretches next to them, and each run is
// transcribed in its own language.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/voice_detector.hpp"
#include "pipeline/session.hpp"
#include "stt/language_engines.hpp"
#include "stt/route.hpp"

namespace vorbellix::pipeline::session {

// A voiced stretch in milliseconds from the start of the samples.
using SpeechStretch = stt::route::TimedSpan;

// Frames of 256 samples (16 ms), the last padded with zeros: a stretch starts at the 4th voiced frame
// in a row and ends at an unvoiced frame 5 or more frames after the last voiced one. Without a voice
// model nothing is found.
std::vector<SpeechStretch> voiced_stretches(std::span<const float> samples, float sensitivity,
                                            const audio::VoiceModelFactory& voice_model);

// Drops runs blank after trimming and folds a run into the last kept one when both have the same
// language and engine (texts joined, the later end kept).
std::vector<LanguageRun> merge_runs(std::vector<LanguageRun> runs);
// Stable, by start.
void sort_runs(std::vector<LanguageRun>& runs);

// A planned run of one language; `p` is the identification's probability of a foreign run.
struct SwitchRun {
  std::string language;
  std::optional<float> p;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  bool operator==(const SwitchRun&) const = default;
};

// What every step of a code-switch attempt reads, and the identification time it adds to.
struct SwitchInputs {
  std::span<const float> samples;
  std::uint32_t speech_ms = 0;
  const std::vector<SpeechStretch>& stretches;
  const LanguageDecision& decision;  // Confident or Uncertain
  const TranscriptionRequest& request;
  stt::SpeechRouter& router;
  const stt::TranscribeOptions& base;
  std::optional<float>& language_id_ms;
};

// Stretches shorter than a second merged into a neighbour (across the smaller pause, the previous one
// on a tie), in order.
std::vector<SpeechStretch> planning_stretches(std::vector<SpeechStretch> stretches);

// The runs in order; fewer than two means no code-switch.
std::vector<SwitchRun> plan_switch_runs(const SwitchInputs& inputs);
// Moves the boundaries of foreign runs over short stretches (500–999 ms) next to them that sound like
// the foreign language.
void refine_switch_boundaries(std::vector<SwitchRun>& runs, const SwitchInputs& inputs);
// "{language} {start}–{end} ms", joined by ", ".
std::string describe_runs(const std::vector<SwitchRun>& runs);
// Each run in its own language; the first failure ends the attempt with its error.
[[nodiscard]] core::Result<TranscriptionOutcome, stt::SttError> transcribe_switch_runs(const std::vector<SwitchRun>& runs,
                                                                                       const SwitchInputs& inputs);

// The samples of [from, to) ms, clamped to the samples; with a margin of 100 ms on each side.
std::span<const float> samples_between(std::span<const float> samples, std::uint64_t from_ms, std::uint64_t to_ms);
std::span<const float> window_with_margin(std::span<const float> samples, std::uint32_t start_ms, std::uint32_t end_ms);

// The sum of two optional times; absent only when both are.
void add_time(std::optional<float>& sum, std::optional<float> more);
// The trimmed, non-blank texts joined in order.
std::string join_run_texts(const std::vector<LanguageRun>& runs);

}  // namespace vorbellix::pipeline::session
