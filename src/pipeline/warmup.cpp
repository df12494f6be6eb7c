/*
 * Holds a dictation until the warm-up is no longer loading the speech model, and finds a first
 * language from the samples of a recording. The waiting half relies on the WarmupGate: its mutex
 * guards the state, and its condition variable signals changes. The language half takes a snapshot
 * of the settings, plans a route, cuts the samples down to speech, decides the language and
 * resolves its engine, and only then tells the page.
 */
#include "pipeline/internal/warmup.hpp"

#include <mutex>

#include "audio/resample.hpp"
#include <fmt/format.h>

#include "core/log.hpp"
#include "pipeline/events.hpp"
#include "pipeline/internal/auto_route.hpp"
#include "pipeline/route.hpp"
#include "pipeline/shape.hpp"
#include "stt/voice.hpp"

namespace vorbellix::pipeline {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";

// A time that is not later counts as zero, and fractions of a millisecond are cut off, so 1.9 ms
// gives 1.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point now) {
  if (now <= from) return std::chrono::milliseconds{0};
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - from);
}

}  // namespace

bool await_speech_model(WarmupGate& warmup, const core::Clock& clock, std::chrono::milliseconds limit,
                        std::stop_token stop) {
  const auto t0 = clock.steady();
  bool loading = false;
  {
    // Must be set up before the lock below: if a stop is already requested, the callback runs at
    // once on this thread and takes the same mutex. At the end of the block the lock is released
    // first, so the destructor here can wait for a running callback without deadlock. Taking the
    // mutex before notifying keeps a stop from slipping in unnoticed between the loop's test and
    // its wait.
    std::stop_callback wake(stop, [&warmup] {
      std::lock_guard<std::mutex> g(warmup.m);
      warmup.changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(warmup.m);
    const auto s = clock.steady();
    // The clock is read afresh after every wake-up, so a wake-up without a change waits only for
    // what is left of the limit.
    while (warmup.state == 1 && !stop.stop_requested()) {
      const auto elapsed = since(s, clock.steady());
      if (elapsed >= limit) break;
      warmup.changed.wait_for(lock, limit - elapsed);
    }
    loading = warmup.state == 1;
  }
  // After a stop nothing is logged, and the answer still tells whether loading had ended.
  if (stop.stop_requested()) return !loading;
  if (loading) {
    core::log::warn(kTarget, "speech model still loading after {}s",
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    return false;
  }
  core::log::info(kTarget, "speech model ready after {} ms of waiting", since(t0, clock.steady()).count());
  return true;
}

void wait_for_speech_model(platform::Shell& app, WarmupGate& warmup, const core::Clock& clock, std::stop_token stop) {
  const bool ready = await_speech_model(warmup, clock, kSpeechModelWait, stop);
  // Sent after success or when the time limit has passed, but not when a stop cut the wait short
  // while the model was still loading.
  if (ready || !stop.stop_requested()) (void)emit_bool_event(app, kPreparingEvent, false);
}

std::string warm_outcome_text(const stt::WarmResult& warm) {
  const std::string_view choice = warm.choice ? stt::engine_choice_id(*warm.choice) : std::string_view("none");
  switch (warm.outcome) {
    case stt::WarmOutcome::NoEngine: return "no engine for it";
    case stt::WarmOutcome::AlreadyLoaded: return fmt::format("{} already loaded", choice);
    case stt::WarmOutcome::Loaded: return fmt::format("{} loaded for it", choice);
    case stt::WarmOutcome::Failed: return fmt::format("{} failed to load", choice);
  }
  return "no engine for it";
}

std::optional<ProvisionalLanguage> provisional_language(const session::TranscriptionRequest& decision,
                                                        stt::PlanRouter& route, std::span<const float> samples,
                                                        std::uint32_t rate, const audio::VoiceModelFactory& voice_model,
                                                        stt::VoiceModelSlot& voice) {
  if (decision.settings == nullptr) return std::nullopt;
  auto resampled = audio::resample_to_16k(samples, rate);
  if (!resampled) return std::nullopt;
  const float sensitivity = decision.settings->audio.vad_sensitivity;
  // A given factory takes precedence; without one the voice model slot is used.
  std::vector<float> voiced = voice_model ? stt::speech_only_samples(*resampled, sensitivity, voice_model)
                                          : stt::speech_only_samples(*resampled, sensitivity, voice);
  // Sixteen samples make a millisecond: 24000 give 1500 ms, while 15999 give 999 and fall below
  // the minimum.
  const auto voiced_ms = static_cast<std::uint32_t>(voiced.size() * 1000 / 16000);
  if (voiced_ms < kProvisionalMinVoicedMs) return std::nullopt;

  const std::optional<stt::LangIdResult> scores = route.identify_language(voiced);
  ProvisionalLanguage out{session::route_for_dictation(decision, scores, voiced_ms), voiced_ms, {}};
  out.warm = stt::resolve_engine_for_language(route.plan(), session::primary_language(out.decision));
  return out;
}

void detect_provisional_language(ProvisionalLanguageJob job) {
  if (job.app == nullptr) return;
  auto state = try_shared_state(*job.app);
  if (!state) return;
  const settings::Settings settings = effective_settings(state->speech.keys, settings_snapshot(*state)).settings;
  // Only the automatic route has a plan to decide within.
  const std::optional<SpeechRoute> planned = plan_speech_route(*state, settings);
  if (!planned) return;
  stt::PlanRouter route(planned->auto_route);
  // The request carries its settings by pointer, so keep the local settings alive until
  // provisional_language has returned.
  const session::TranscriptionRequest decision =
      route_decision_request(*planned, settings, job.mode ? job.mode->language : std::nullopt);
  const auto found = provisional_language(decision, route, job.samples, job.rate, services(*state)->voice_model,
                                          *state->speech.voice);
  if (!found) return;
  const std::string& language = session::primary_language(found->decision);
  (void)shape::emit_pipeline_language(*job.app, language, session::is_low_confidence(found->decision));
  core::log::info(kTarget, "provisional language {} from {} ms of speech; {}", stt::route::debug_form(found->decision),
                  found->voiced_ms, warm_outcome_text(found->warm));
}

}  // namespace vorbellix::pipeline
