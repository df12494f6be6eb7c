#pragma once
// Waiting for the speech model that the launch warm-up loads, and the provisional language of a
// recording: the language heard in its first stretch of speech, told to the page and used to load its
// engine while the user still speaks.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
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
#include "stt/warmup.hpp"

namespace vorbellix::pipeline {

// The longest a stopped dictation shows "preparing" while the speech model loads.
inline constexpr std::chrono::seconds kSpeechModelWait{90};

// Blocks until the warm-up's loading flag is down or `limit` has passed on `clock`, and logs the
// outcome. Answers whether the model was ready.
bool await_speech_model(WarmupGate& warmup, const core::Clock& clock,
                        std::chrono::milliseconds limit = kSpeechModelWait);

// Waits (at most 90 s) for the launch warm-up, logs it, then sends "pipeline://preparing" false.
void wait_for_speech_model(platform::Shell& app);
// The body of the waiter thread a dictation stopped during the warm-up starts.
void speech_warmup_waiter_main(platform::Shell& app);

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

// The decision for the voiced part of the samples under the route, with the route's engine for it
// loaded; none for a resampling error or less than a second of voiced speech.
std::optional<ProvisionalLanguage> provisional_language(const settings::Settings& settings,
                                                        const std::optional<std::string>& mode_language,
                                                        stt::PlanRouter& route, std::span<const float> samples,
                                                        std::uint32_t rate, const audio::VoiceModelFactory& voice_model);

// "no engine for it", "{} already loaded", "{} loaded for it", "{} failed to load".
std::string warm_outcome_text(const stt::WarmResult& warm);

// The provisional-language thread's body: sends "pipeline://language" and logs what was loaded.
void detect_provisional_language(ProvisionalLanguageJob job);

}  // namespace vorbellix::pipeline
