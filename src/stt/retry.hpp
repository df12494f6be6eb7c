#pragma once
// One engine call with a bounded retry: up to three attempts, pausing between them on a timer so
// no thread sleeps through the pause. A rate limit waits what the service asks, up to a cap; a
// network failure waits 250 ms, then 1 s. Other failures end the attempts at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "core/timer.hpp"
#include "stt/engine.hpp"

namespace vorbellix::stt {

inline constexpr int kTranscribeAttempts = 3;
// The longest pause a rate limit may ask for. A service may ask for an hour; waiting that long would
// hold back every line behind this one, so a longer ask ends the attempts with that error.
inline constexpr std::uint64_t kMaxRateLimitPauseMs = 5000;

using TranscriptResult = std::expected<Transcript, SttError>;

// The pause before the attempt after `attempt` (0-based) that failed with `error`; none when the
// error is not retried or asks for more than the cap.
std::optional<std::chrono::milliseconds> retry_pause(const SttError& error, int attempt);

// Calls the engine with a fresh copy of the clip for every attempt. The first attempt runs on the
// calling thread, later ones on the timer's; `done` is called exactly once, with the transcript or
// the last error, on whichever thread made the last attempt.
void transcribe_retrying(std::shared_ptr<SttEngine> engine, AudioClip clip, TranscribeOptions options,
                         std::shared_ptr<core::Timer> timer, std::function<void(TranscriptResult)> done);

}  // namespace vorbellix::stt
