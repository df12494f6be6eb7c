#pragma once
// The Deepgram engine ("cloud.deepgram"): the recording is posted as a raw WAV body with the model,
// formatting, language and key terms in the query string; the first transcript of the answer is
// the result. The only engine that reports a confidence.
#include <string>
#include <string_view>

#include "account/runtime_source.hpp"
#include "net/http.hpp"
#include "stt/engine.hpp"

namespace vorbellix::stt::cloud {

inline constexpr std::string_view kDeepgramUrl = "https://api.deepgram.com/v1/listen";

class DeepgramEngine final : public SttEngine {
 public:
  // The service is at its built-in address, or under the root that VX_DEEPGRAM_BASE names when the
  // engine is made. The key is read at each request with the runtime `keys` hands out then.
  // `address_override` (tests): taken only when it is a loopback address. `limits` bound the answer.
  explicit DeepgramEngine(account::RuntimeSource keys, std::string address_override = {},
                          net::AnswerLimits limits = net::answer_limits(net::AnswerKind::Transcript));

  std::string id() const override { return "cloud.deepgram"; }
  std::string name() const override { return "Deepgram"; }
  EngineCapabilities capabilities() const override;
  [[nodiscard]] std::expected<void, SttError> check() override;
  [[nodiscard]] std::expected<Transcript, SttError> transcribe(AudioClip clip, const TranscribeOptions& options) override;

  // The full request address for these options: the endpoint and its form-encoded query.
  std::string request_url(const TranscribeOptions& options) const;

 private:
  account::RuntimeSource keys_;
  std::string url_;
  net::AnswerLimits limits_;
  net::HttpClient client_;
};

}  // namespace vorbellix::stt::cloud
