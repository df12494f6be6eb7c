#pragma once
// Meeting transcription: one stretch of meeting audio becomes a transcript line. The language hint
// and the engine are chosen (one engine for the meeting, or one per language with fall-through to
// the next engine when one fails), each engine is called with a bounded retry, the dictionary's echo
// is removed, the line's language is settled and the line is checked.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/timer.hpp"
#include "meeting/live/transcribe_language.hpp"
#include "meeting/live/transcribe_types.hpp"

namespace vorbellix::meeting::live {

// A line, none (the stretch gave no acceptable line), or an error text for the caller to log or
// show (an engine's display text: no keys, no request addresses).
using LineOutcome = std::expected<std::optional<TranscribedLine>, std::string>;

// What a transcription waits on and decides with; tests hand in a timer they move by hand.
struct TranscribeServices {
  std::shared_ptr<core::Timer> timer = core::timer();
  DecideLanguage decide = stt::route::decide_language;
  // One engine call and nothing more: no retry, no next engine, no second decode for the
  // dictionary's echo, no log lines (a preview of speech still going on).
  bool single_attempt = false;
};

// The clip an engine gets for a stretch: its samples at 16 kHz, the duration from the sample count.
stt::AudioClip clip_of(const AudioStretch& stretch);

// Transcribes one stretch. Engine calls run on the calling thread and, after a retry pause, on the
// timer's; `done` is called exactly once. `stats` is read and updated along the way: the caller
// keeps it alive and leaves it alone until `done` is called.
void transcribe_with_retry(std::shared_ptr<const MeetingSpeech> speech, AudioStretch stretch, LanguageStats& stats,
                           std::vector<std::string> terms, std::optional<std::string> imposed,
                           std::function<void(LineOutcome)> done, TranscribeServices services = {});

// The same steps with one engine call and nothing more (see `single_attempt`); `done` is called
// on the calling thread before this returns.
void transcribe_once(std::shared_ptr<const MeetingSpeech> speech, AudioStretch stretch, LanguageStats& stats,
                     std::vector<std::string> terms, std::optional<std::string> imposed,
                     std::function<void(LineOutcome)> done, TranscribeServices services = {});

}  // namespace vorbellix::meeting::live
