#pragma once
// The automatic route of a dictation behind the session's `Router`: the spoken language is identified
// on the recording, decided among the candidate languages, and the recording is decoded by the local
// engine the model plan chooses for that language.
#include <cstdint>
#include <memory>
#include <optional>

#include "pipeline/session.hpp"
#include "stt/langid.hpp"
#include "stt/model_plan.hpp"
#include "stt/language_engines.hpp"

namespace vorbellix::pipeline::session {

// The decision for a whole dictation: the mode's or the settings' fixed language, the three signals,
// the scores, the route's hint (else the caller's) as the sticky language, the speech length and the
// auto-detect flag.
LanguageDecision route_for_dictation(const TranscriptionRequest& request, const std::optional<stt::LangIdResult>& scores,
                                     std::uint32_t speech_ms);

// "No speech model on this Mac transcribes {}. Download one in Settings"
stt::SttError no_engine_for(std::string_view language);

class AutoRouter final : public Router {
 public:
  explicit AutoRouter(std::shared_ptr<stt::SpeechRouter> speech) : speech_(std::move(speech)) {}

  [[nodiscard]] core::Result<TranscriptionOutcome, stt::SttError> transcribe_automatic(const TranscriptionRequest& request) override;

  // The per-language services the route stands on.
  const std::shared_ptr<stt::SpeechRouter>& speech() const { return speech_; }

 private:
  std::shared_ptr<stt::SpeechRouter> speech_;
};

// The route over a plan already made (a dictation's planned route).
std::shared_ptr<AutoRouter> plan_router(stt::ModelPlan plan);

}  // namespace vorbellix::pipeline::session
