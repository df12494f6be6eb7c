#pragma once
// The engine chain of the transcription session: engines chosen for a decided language one after
// another until one succeeds (a guessed language may first be heard freely by the local Whisper
// model), and one engine call made robust: up to three attempts with waits for transient failures, a
// retry without translation when translating failed, and the fallback engine of the settings.
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "pipeline/session.hpp"
#include "stt/language_engines.hpp"

namespace vorbellix::pipeline::session {

// The waits after a network failure of attempt 0 and attempt 1; attempt 2 is the last.
inline constexpr std::array<std::chrono::milliseconds, 2> kNetworkRetryWaits{std::chrono::milliseconds(250),
                                                                            std::chrono::milliseconds(1000)};
inline constexpr int kAttempts = 3;
// The longest wait a server's rate limit gets; a longer one fails the engine at once, so the fallback
// engine takes over instead of the dictation hanging.
inline constexpr std::chrono::milliseconds kMaxRateLimitWait{5000};

// The ids taken as local fallbacks.
bool is_local_provider(std::string_view provider_id);

// A copy with the language and the prompt language set to `tag`.
stt::TranscribeOptions options_with_language(const stt::TranscribeOptions& options, std::optional<std::string> tag);
// The same, with `translate` from the settings and the engine's ability to translate into English.
stt::TranscribeOptions options_for_engine(const settings::Settings& settings, const stt::TranscribeOptions& options,
                                          const stt::SttEngine& engine, std::optional<std::string> tag);

// One engine call with its retries, the untranslated retry and the fallback engine.
[[nodiscard]] core::Result<stt::Transcript, stt::SttError> transcribe_with_fallback(stt::SttEngine& engine,
                                                                                    const stt::TranscribeOptions& options,
                                                                                    std::span<const float> samples,
                                                                                    const settings::Settings& settings,
                                                                                    const SessionServices& services);

// Transcribes the samples in the decision's language through the engines the router chooses; the
// outcome's routing has no runs, and carries the decision as it may have been revised.
[[nodiscard]] core::Result<TranscriptionOutcome, stt::SttError> transcribe_in_language(std::span<const float> samples,
                                                                                       const stt::TranscribeOptions& base,
                                                                                       LanguageDecision decision,
                                                                                       std::optional<float> language_id_ms,
                                                                                       const TranscriptionRequest& request,
                                                                                       stt::SpeechRouter& router);

}  // namespace vorbellix::pipeline::session
