/*
 * Words the failures that speech engines return and checks clips against the local engines'
 * limits. Each check yields an empty success or an SttError carrying the figures, which message()
 * turns into a sentence on request. No state is kept between calls.
 */
#include "stt/engine.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"

namespace vorbellix::stt {

std::string SttError::message() const {
  switch (kind) {
    case Kind::MissingKey: return fmt::format("no API key configured for {}", text);
    case Kind::Unauthorized: return fmt::format("authentication rejected by {}", text);
    case Kind::RateLimited: return fmt::format("rate limited by {}, retry after {}ms", text, retry_after_ms);
    case Kind::AudioTooLong: return fmt::format("audio too long: {}s exceeds provider limit {}s", seconds, limit);
    case Kind::ModelMissing: return fmt::format("model {} is not downloaded", text);
    case Kind::Network: return fmt::format("network error: {}", text);
    case Kind::Provider: return fmt::format("provider error: {}", text);
  }
  // Reached only if `kind` holds a value outside the enum, since each named case returns.
  return text;
}

SttError audio_too_long(std::uint32_t duration_ms, std::uint32_t limit_s) {
  std::uint32_t seconds = duration_ms / 1000;
  // 819,500 ms against a limit of 819 divides to 819 and is raised to 820. A limit of UINT32_MAX
  // is left alone, as adding one would wrap to 0.
  if (seconds <= limit_s && limit_s < UINT32_MAX) seconds = limit_s + 1;
  return SttError::audio_too_long(seconds, limit_s);
}

std::expected<void, SttError> check_local_length(const AudioClip& clip) {
  // The division drops the fraction, so 601,000 ms is the shortest clip refused.
  if (clip.duration_ms / 1000 > kLocalMaxAudioSeconds)
    return std::unexpected(audio_too_long(clip.duration_ms, kLocalMaxAudioSeconds));
  return {};
}

std::expected<void, SttError> check_local_rate(const AudioClip& clip) {
  if (clip.sample_rate != 16000)
    return std::unexpected(SttError::provider(fmt::format("expected {} Hz audio, got {}", 16000, clip.sample_rate)));
  return {};
}

SttError cannot_translate(std::string_view short_name) {
  return SttError::provider(
      fmt::format("{} cannot translate to English — Whisper can, and is the provider to switch to", short_name));
}

std::uint32_t elapsed_ms_since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  // Taking the low 32 bits of the whole count wraps exactly as the 32-bit sum of seconds * 1000 and
  // the millisecond part does.
  return static_cast<std::uint32_t>(core::ms_since(start, now));
}

}  // namespace vorbellix::stt
