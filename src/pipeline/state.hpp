#pragma once
// The dictation pipeline's state machine. Every stage changes the state only by applying an
// event; the transition table decides whether the event fits, and an event that does not fit is
// ignored, so a late event of an abandoned stage cannot move a newer dictation.
#include <cstdint>
#include <string_view>

#include "core/guarded.hpp"

namespace vorbellix::pipeline {

enum class PipelineState : std::uint8_t { Idle, Arming, Recording, Finalizing, Transcribing, Polishing, Injecting, Error };

// "idle", "arming", "recording", "finalizing", "transcribing", "polishing", "injecting", "error"
std::string_view state_name(PipelineState s);
// "Idle", "Arming", ... (the log's form).
std::string_view state_label(PipelineState s);

enum class PipelineEvent : std::uint8_t {
  Press, MicOpen, Release, Transcribe, Polish, SkipPolish, Polished, Delivered, Cancel, Fail, Reset
};

// The state after the event; the state itself when the event does not fit.
PipelineState next_state(PipelineState current, PipelineEvent event);

// Applies the event under the state's lock; a poisoned lock drops it.
void apply_pipeline_event(core::Guarded<PipelineState>& state, PipelineEvent event);
// The current state; Error when the lock is poisoned.
PipelineState read_pipeline_state(core::Guarded<PipelineState>& state);

}  // namespace vorbellix::pipeline
