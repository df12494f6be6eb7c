/*
 * Maps a decoding outcome to the engine's result, keeping partial text from the two recognised
 * early stops. These are told apart by exact comparison of the error text, so the constants must
 * match the runtime's messages.
 */
#include "stt/local/run_result.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace vorbellix::stt::local {

std::expected<RawRun, SttError> shape_run_result(RunOutcome outcome, std::string_view label) {
  if (outcome) return std::move(*outcome);
  RunFailure& failure = outcome.error();
  const bool early = failure.error == kOutputTruncated || failure.error == kOutputRepetition;
  // An early stop that kept no partial text falls through to the ordinary error.
  if (early && failure.partial) {
    core::log::warn("vorbellix_lib::stt::local", "{} stopped early, keeping the partial text: {}", label, failure.error);
    return std::move(*failure.partial);
  }
  return std::unexpected(SttError::provider(fmt::format("{} failed: {}", label, failure.error)));
}

void silence_transcribe_log() { whisper_runtime::silence_log(); }

}  // namespace vorbellix::stt::local
