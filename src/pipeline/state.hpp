#pragma once
// The dictation pipeline's state; Idle first.
#include <cstdint>
#include <string_view>

namespace vorbellix::pipeline {

enum class PipelineState : std::uint8_t { Idle, Arming, Recording, Finalizing, Transcribing, Polishing, Injecting, Error };

// "idle", "arming", "recording", "finalizing", "transcribing", "polishing", "injecting", "error"
std::string_view state_name(PipelineState s);

}  // namespace vorbellix::pipeline
