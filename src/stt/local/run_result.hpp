#pragma once
// The outcome of one decoding run of a local model, and its turning into the engine's result: a
// run that stopped early on the output cap or on the library's repetition stop keeps the text it
// decoded so far.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "stt/engine.hpp"
#include "stt/local/whisper_runtime.hpp"

namespace vorbellix::stt::local {

// Full text, segments with times, detected language.
using RawRun = whisper_runtime::Decode;

struct RunFailure {
  std::string error;
  // The text decoded before the run stopped, when the stop kept it.
  std::optional<RawRun> partial;
};
using RunOutcome = std::expected<RawRun, RunFailure>;

inline constexpr std::string_view kOutputTruncated =
    "output truncated: decode hit the context/generation cap before end-of-stream";
inline constexpr std::string_view kOutputRepetition =
    "output repetition: decode stopped when the output began repeating itself";

// Success as is; an early stop with its partial text as a success (logged at warn); any other
// failure as Provider "{label} failed: {error}".
[[nodiscard]] std::expected<RawRun, SttError> shape_run_result(RunOutcome outcome, std::string_view label);

// Once per process, before the first model loads: the libraries' own log lines are dropped.
void silence_transcribe_log();

}  // namespace vorbellix::stt::local
