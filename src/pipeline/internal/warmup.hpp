#pragma once
// Waiting for the speech model that the launch warm-up loads, and the provisional language of a
// recording: the language heard in its first stretch of speech, told to the page and used to load its
// engine while the user still speaks.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/voice_detector.hpp"
#include "core/clock.hpp"
#include "pipeline/session.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/shell.hpp"
#include "settings/modes.hpp"
#include "settings/settings.hpp"
#include "stt/language_engines.hpp"
#include "stt/voice.hpp"
#include "stt/warmup.hpp"

namespace vorbellix::pipeline {

// The longest a stopped dictation shows "preparing" while the speech model loads.
inline constexpr std::chrono::seconds kSpeechModelWait{90};

// Blocks until the warm-up's loading flag is down, `limit` has passed on `clock` or `stop` is
// requested (the application quits), and logs the outcome of a wait that was not stopped. Answers
// whether the model was ready.
bool await_speech_model(WarmupGate& warmup, const core::Clock& clock,
                        std::chrono::milliseconds limit = kSpeechModelWait, std::stop_token stop = {});

// The waiter of a dictation stopped during the warm-up: waits (at most 90 s on `clock`) for the
// launch warm-up, logs it, then sends "pipeline://preparing" false, unless the application quits while
// the model still loads.
void wait_for_speech_model(platform::Shell& app, WarmupGate& warmup, const core::Clock& clock,
                           std::stop_token stop = {});

// What the capture thread hands over once per recording.
struct ProvisionalLanguageJob {
  platform::Shell* app = nullptr;
  std::optional<settings::Mode> mode;
  std::vector<float> samples;  // mono, at `rate`
  std::uint32_t rate = 16000;
};

// Least voiced speech for a provisional language.
inline constexpr std::uint32_t kProvisionalMinVoicedMs = 1000;

struct ProvisionalLanguage {
  session::LanguageDecision decision;
  std::uint32_t voiced_ms = 0;
  stt::WarmResult warm;
};

// The decision for the voiced part of the samples, made as `decision` asks (its settings, languages,
// signals and mode language), with the route's engine for it loaded; none for a resampling error or
// less than a second of voiced speech. Without a `voice_model` factory the cut uses the model of `voice`.
std::optional<ProvisionalLanguage> provisional_language(const session::TranscriptionRequest& decision,
                                                        stt::PlanRouter& route, std::span<const float> samples,
                                                        std::uint32_t rate, const audio::VoiceModelFactory& voice_model,
                                                        stt::VoiceModelSlot& voice);

// "no engine for it", "{} already loaded", "{} loaded for it", "{} failed to load".
std::string warm_outcome_text(const stt::WarmResult& warm);

// The provisional-language thread's body: sends "pipeline://language" and logs what was loaded.
void detect_provisional_language(ProvisionalLanguageJob job);

}  // namespace vorbellix::pipeline
