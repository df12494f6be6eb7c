#pragma once
// The speech engine interface: every recogniser, local or in the cloud, is reached through it.
// check and transcribe block the calling thread; callers on the task runtime run them on its
// blocking pool. Engines are shared between threads: id, name and capabilities are cheap and may be
// called at any time; transcribe calls of one engine may overlap. Failures are only ever SttError
// values, never exceptions.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorbellix::stt {

struct EngineCapabilities {
  std::optional<std::uint32_t> max_audio_seconds;
  bool runs_locally = false;
  bool accepts_language = false;
  bool accepts_vocabulary = false;
  bool supports_translation = false;
  bool reports_confidence = false;
  bool requires_api_key = false;
};

struct AudioClip {
  std::vector<float> samples;
  std::uint32_t sample_rate = 16000;
  std::uint32_t duration_ms = 0;
};

struct TranscribeOptions {
  std::vector<std::string> vocabulary;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  float temperature = 0.0f;
  bool translate = false;
  // The dictation's cancel, asked while a cloud request waits: true abandons the request.
  std::function<bool()> cancelled;
};

struct Transcript {
  std::string text;
  std::string provider;
  std::string model;
  std::vector<std::string> unhinted_terms;
  std::optional<std::string> language;
  std::optional<float> confidence;
  std::uint32_t elapsed_ms = 0;
};

struct SttError {
  enum class Kind { MissingKey, Unauthorized, RateLimited, AudioTooLong, ModelMissing, Network, Provider };
  Kind kind = Kind::Provider;
  std::string text;                // provider display name, model label or message
  std::uint64_t retry_after_ms = 0;  // RateLimited
  std::uint32_t seconds = 0;         // AudioTooLong
  std::uint32_t limit = 0;           // AudioTooLong

  static SttError missing_key(std::string provider) { return {Kind::MissingKey, std::move(provider)}; }
  static SttError unauthorized(std::string provider) { return {Kind::Unauthorized, std::move(provider)}; }
  static SttError rate_limited(std::string provider, std::uint64_t ms) {
    return {Kind::RateLimited, std::move(provider), ms};
  }
  static SttError audio_too_long(std::uint32_t s, std::uint32_t lim) { return {Kind::AudioTooLong, {}, 0, s, lim}; }
  static SttError model_missing(std::string model) { return {Kind::ModelMissing, std::move(model)}; }
  static SttError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static SttError provider(std::string m) { return {Kind::Provider, std::move(m)}; }
  std::string message() const;
  bool operator==(const SttError&) const = default;
};

// The longest clip a local engine takes: 600 s, counted in whole seconds, so 600,999 ms still passes.
inline constexpr std::uint32_t kLocalMaxAudioSeconds = 600;

// AudioTooLong for a clip of `duration_ms` against `limit_s`. The whole seconds of the clip are
// reported, but never a figure at or below the limit: a clip rejected for its upload size can be
// shorter than limit + 1 whole seconds, and "819s exceeds provider limit 819s" would contradict itself.
SttError audio_too_long(std::uint32_t duration_ms, std::uint32_t limit_s);
// AudioTooLong when the clip is longer than the local engines' limit.
[[nodiscard]] std::expected<void, SttError> check_local_length(const AudioClip& clip);
// Local engines decode 16 kHz audio only: "expected 16000 Hz audio, got {rate}".
[[nodiscard]] std::expected<void, SttError> check_local_rate(const AudioClip& clip);
// The refusal of an engine that cannot translate; `short_name` is "Parakeet", "Qwen3-ASR",
// "Deepgram" or "ElevenLabs".
SttError cannot_translate(std::string_view short_name);

// Milliseconds since `start` on the monotonic clock, as whole seconds * 1000 + nanoseconds / 1e6 in
// unsigned 32-bit arithmetic (wrapping as that does); 0 when the clock went backwards.
std::uint32_t elapsed_ms_since(std::chrono::steady_clock::time_point start,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

class SttEngine {
 public:
  virtual ~SttEngine() = default;
  virtual std::string id() const = 0;
  virtual std::string name() const = 0;
  virtual EngineCapabilities capabilities() const = 0;
  [[nodiscard]] virtual std::expected<void, SttError> check() = 0;
  [[nodiscard]] virtual std::expected<Transcript, SttError> transcribe(AudioClip clip, const TranscribeOptions& options) = 0;
};

}  // namespace vorbellix::stt
