/*
 * Runs a transcription and repeats it when the failure is worth waiting out. transcribe_retrying
 * puts what the attempts need into one shared RetryingCall and makes the first attempt at once; a
 * failed attempt that is not the last asks retry_pause whether and when to go again. Success, a
 * refused pause and the last failure all end in finish.
 */
#include "stt/retry.hpp"

#include <optional>
#include <utility>

namespace vorbellix::stt {

namespace {

struct RetryingCall : std::enable_shared_from_this<RetryingCall> {
  std::shared_ptr<SttEngine> engine;
  AudioClip clip;
  TranscribeOptions options;
  std::shared_ptr<core::Timer> timer;
  std::function<void(TranscriptResult)> done;

  void attempt(int number) {
    TranscriptResult result = engine->transcribe(clip, options);
    if (result) return finish(std::move(result));
    const std::optional<std::chrono::milliseconds> pause =
        number + 1 < kTranscribeAttempts ? retry_pause(result.error(), number) : std::nullopt;
    if (!pause) return finish(std::move(result));
    // The closure owns the call through self. transcribe_retrying drops its own reference on
    // return, so without this one the call would be destroyed before its next attempt.
    timer->after(*pause, [self = shared_from_this(), next = number + 1] { self->attempt(next); });
  }

  void finish(TranscriptResult result) {
    auto callback = std::move(done);
    done = nullptr;
    if (callback) callback(std::move(result));
  }
};

}  // namespace

std::optional<std::chrono::milliseconds> retry_pause(const SttError& error, int attempt) {
  switch (error.kind) {
    case SttError::Kind::RateLimited:
      // An ask of exactly 5000 ms is still waited out, 5001 ms is not.
      if (error.retry_after_ms > kMaxRateLimitPauseMs) return std::nullopt;
      return std::chrono::milliseconds{static_cast<std::int64_t>(error.retry_after_ms)};
    case SttError::Kind::Network:
      return attempt == 0 ? std::chrono::milliseconds{250} : std::chrono::milliseconds{1000};
    default:
      return std::nullopt;
  }
}

void transcribe_retrying(std::shared_ptr<SttEngine> engine, AudioClip clip, TranscribeOptions options,
                         std::shared_ptr<core::Timer> timer, std::function<void(TranscriptResult)> done) {
  auto call = std::make_shared<RetryingCall>();
  call->engine = std::move(engine);
  call->clip = std::move(clip);
  call->options = std::move(options);
  call->timer = timer ? std::move(timer) : core::timer();
  call->done = std::move(done);
  call->attempt(0);
}

}  // namespace vorbellix::stt
