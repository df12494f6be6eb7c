#pragma once
// The ElevenLabs engine ("cloud.elevenlabs"): the recording goes up as a WAV file in a multipart
// form with the model "scribe_v2"; the answer's text and language code make the Transcript. It
// takes no vocabulary hints and hands the request's terms back as unhinted.
#include <string>
#include <string_view>

#include "account/runtime_source.hpp"
#include "net/http.hpp"
#include "stt/engine.hpp"

namespace vorbellix::stt::cloud {

inline constexpr std::string_view kElevenLabsUrl = "https://api.elevenlabs.io/v1/speech-to-text";

class ElevenLabsEngine final : public SttEngine {
 public:
  // The service is at its built-in address, or under the root that VX_ELEVENLABS_BASE names when the
  // engine is made. The key is read at each request with the runtime `keys` hands out then.
  // `address_override` (tests): taken only when it is a loopback address. `limits` bound the answer.
  explicit ElevenLabsEngine(account::RuntimeSource keys, std::string address_override = {},
                            net::AnswerLimits limits = net::answer_limits(net::AnswerKind::Transcript));

  std::string id() const override { return "cloud.elevenlabs"; }
  std::string name() const override { return "ElevenLabs"; }
  EngineCapabilities capabilities() const override;
  [[nodiscard]] std::expected<void, SttError> check() override;
  [[nodiscard]] std::expected<Transcript, SttError> transcribe(AudioClip clip, const TranscribeOptions& options) override;

 private:
  account::RuntimeSource keys_;
  std::string url_;
  net::AnswerLimits limits_;
  net::HttpClient client_;
};

}  // namespace vorbellix::stt::cloud
