/*
 * Works out each pipeline move from a table of fitting events, with Cancel and Fail handled ahead
 * of it, and gives the states their names. next_state is a pure function; apply_pipeline_event
 * runs it on the shared state under the lock.
 */
#include "pipeline/state.hpp"

#include <array>

namespace vorbellix::pipeline {

namespace {

using S = PipelineState;
using E = PipelineEvent;

struct Transition {
  S from;
  E event;
  S to;
};

// The first matching row wins, so a pair of state and event should appear once.
constexpr std::array<Transition, 9> kTable{{
    {S::Idle, E::Press, S::Arming},
    {S::Arming, E::MicOpen, S::Recording},
    {S::Recording, E::Release, S::Finalizing},
    {S::Finalizing, E::Transcribe, S::Transcribing},
    {S::Transcribing, E::Polish, S::Polishing},
    {S::Transcribing, E::SkipPolish, S::Injecting},
    {S::Polishing, E::Polished, S::Injecting},
    {S::Injecting, E::Delivered, S::Idle},
    {S::Error, E::Reset, S::Idle},
}};

struct Names {
  std::string_view wire;
  std::string_view label;
};
// Rows must follow the order of PipelineState, whose numeric value is the index.
constexpr std::array<Names, 8> kNames{{
    {"idle", "Idle"},
    {"arming", "Arming"},
    {"recording", "Recording"},
    {"finalizing", "Finalizing"},
    {"transcribing", "Transcribing"},
    {"polishing", "Polishing"},
    {"injecting", "Injecting"},
    {"error", "Error"},
}};

}  // namespace

std::string_view state_name(PipelineState s) { return kNames[static_cast<std::size_t>(s)].wire; }
std::string_view state_label(PipelineState s) { return kNames[static_cast<std::size_t>(s)].label; }

PipelineState next_state(PipelineState current, PipelineEvent event) {
  // The two global events come first; in Idle they are ignored like any unfitting event.
  if (current != S::Idle && event == E::Cancel) return S::Idle;
  // Error is left by Reset or Cancel; a Press there changes nothing.
  if (current != S::Idle && event == E::Fail) return S::Error;
  for (const auto& t : kTable)
    if (t.from == current && t.event == event) return t.to;
  return current;
}

void apply_pipeline_event(core::Guarded<PipelineState>& state, PipelineEvent event) {
  // One lock spans reading and writing, so two concurrent events cannot both start from the same
  // old state.
  auto g = state.lock();
  if (!g) return;
  **g = next_state(**g, event);
}

PipelineState read_pipeline_state(core::Guarded<PipelineState>& state) {
  auto g = state.lock();
  return g ? **g : S::Error;
}

}  // namespace vorbellix::pipeline
