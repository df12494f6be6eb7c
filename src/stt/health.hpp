#pragma once
// The speech provider health check: the provider's engine runs its own check, and the answer is the
// time the check took or the sentence that says why the provider cannot run.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "settings/settings.hpp"
#include "stt/speech_engines.hpp"

namespace vorbellix::stt {

// Milliseconds the check took; "unknown provider {}" when no engine is built for the id; else the
// check's error text. Nothing is stored and nothing is retried.
[[nodiscard]] std::expected<std::uint32_t, std::string> health_check(SpeechEngines& speech, std::string_view provider_id,
                                                                     const settings::Settings& settings);

}  // namespace vorbellix::stt
