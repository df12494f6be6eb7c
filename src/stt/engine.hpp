#pragma once
// The speech engine interface: every recogniser, local or in the cloud, is reached through it.
// check and transcribe block the calling thread; callers on the task runtime run them on its
// blocking pool.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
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
};

class SttEngine {
 public:
  virtual ~SttEngine() = default;
  virtual std::string id() const = 0;
  virtual std::string name() const = 0;
  virtual EngineCapabilities capabilities() const = 0;
  virtual std::expected<void, SttError> check() = 0;
  virtual std::expected<Transcript, SttError> transcribe(AudioClip clip, const TranscribeOptions& options) = 0;
};

}  // namespace vorbellix::stt
