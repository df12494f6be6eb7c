#pragma once
// The cloud engine for services that speak the OpenAI audio API ("cloud.openai", "cloud.groq"):
// the recording goes up as a WAV file in a multipart form and the JSON answer becomes a
// Transcript. The only cloud engine that translates into English.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/runtime_source.hpp"
#include "net/http.hpp"
#include "stt/engine.hpp"

namespace vorbellix::stt::cloud {

// One service's fixed configuration.
struct OpenAiCompatConfig {
  std::string base_url;  // without a trailing slash; request paths are appended
  std::string model;
  std::string id;
  std::string display_name;
  std::uint64_t max_upload_bytes = 0;
  bool requires_api_key = true;
};

inline constexpr std::string_view kOpenAiBase = "https://api.openai.com/v1";
inline constexpr std::string_view kGroqBase = "https://api.groq.com/openai/v1";
inline constexpr std::uint64_t kMaxUploadBytes = 26'214'400;

// The two services' configurations, each at its built-in address or under the root that
// VX_OPENAI_BASE or VX_GROQ_BASE names (read when the configuration is made).
OpenAiCompatConfig openai_config();
OpenAiCompatConfig groq_config();

// The error of an answer's status, none for 200..299. `retry_after_s` is the answer's "retry-after"
// in seconds when it was a plain number.
std::optional<SttError> status_error(std::string_view display_name, std::uint16_t status,
                                     std::optional<std::uint64_t> retry_after_s);
// A "retry-after" value that is a plain non-negative decimal number of seconds (a leading "+"
// allowed), else none.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> value);

class OpenAiCompatEngine final : public SttEngine {
 public:
  // The key is read at each request with the runtime `keys` hands out then. `address_override`
  // points the engine at a fake service in tests; only a loopback address is taken, so a key never
  // travels anywhere but to its own service. `limits` bound the transcript's answer.
  OpenAiCompatEngine(account::RuntimeSource keys, OpenAiCompatConfig config, std::string address_override = {},
                              std::chrono::milliseconds check_timeout = std::chrono::seconds(10),
                              net::AnswerLimits limits = net::answer_limits(net::AnswerKind::Transcript));

  std::string id() const override { return config_.id; }
  std::string name() const override { return config_.display_name; }
  EngineCapabilities capabilities() const override;
  [[nodiscard]] std::expected<void, SttError> check() override;
  [[nodiscard]] std::expected<Transcript, SttError> transcribe(AudioClip clip, const TranscribeOptions& options) override;

 private:
  [[nodiscard]] std::expected<Transcript, SttError> send_once(const std::string& wav, const TranscribeOptions& options,
                                                              std::string_view format) const;
  [[nodiscard]] std::expected<net::Request, SttError> authorised(net::Request request, bool empty_key_is_missing) const;

  account::RuntimeSource keys_;
  OpenAiCompatConfig config_;
  std::chrono::milliseconds check_timeout_;
  net::AnswerLimits limits_;
  net::HttpClient client_;
};

// The language a transcript's text is written in, judged by its script: "ko", "ja", "zh" or none.
std::optional<std::string> script_guess(std::string_view text);

}  // namespace vorbellix::stt::cloud
