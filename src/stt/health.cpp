/*
 * Times one engine's own check, building the engine for the given id and settings on each call.
 */
#include "stt/health.hpp"

#include <chrono>

#include "core/try.hpp"
#include "stt/registry.hpp"

namespace vorbellix::stt {

std::expected<std::uint32_t, std::string> health_check(SpeechEngines& speech, std::string_view provider_id,
                                                       const settings::Settings& settings) {
  const auto engine = provider_registry(speech, provider_id, settings);
  if (!engine) return std::unexpected("unknown provider " + std::string(provider_id));
  // Started after the engine is built, so construction is not part of the reported milliseconds.
  const auto start = std::chrono::steady_clock::now();
  VX_TRY_AS(engine->check(), core::message_of);
  return elapsed_ms_since(start);
}

}  // namespace vorbellix::stt
