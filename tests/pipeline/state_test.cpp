/*
 * Checks the pipeline's state machine, the names of its states, and the JSON and event names used
 * to report them. State lives in a named guarded value: apply_pipeline_event changes it under the
 * lock and read_pipeline_state reads it back. Events that do not fit the current state are dropped
 * without an error, so a late or repeated event does no harm to the state.
 */
#include "pipeline/state.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "pipeline/events.hpp"

namespace vorbellix::pipeline {
namespace {

using S = PipelineState;
using E = PipelineEvent;

// Rows whose two states are equal show ignored events. An example is a microphone that opens after
// a cancel: MicOpen in Idle must stay in Idle and not start a recording.
TEST(PipelineState, TransitionTable) {
  struct Row {
    const char* name;
    S from;
    E event;
    S to;
  };
  const Row rows[] = {
      {"press arms", S::Idle, E::Press, S::Arming},
      {"mic open records", S::Arming, E::MicOpen, S::Recording},
      {"release finalizes", S::Recording, E::Release, S::Finalizing},
      {"transcribe", S::Finalizing, E::Transcribe, S::Transcribing},
      {"polish", S::Transcribing, E::Polish, S::Polishing},
      {"skip polish injects", S::Transcribing, E::SkipPolish, S::Injecting},
      {"polished injects", S::Polishing, E::Polished, S::Injecting},
      {"delivered ends", S::Injecting, E::Delivered, S::Idle},
      {"reset leaves error", S::Error, E::Reset, S::Idle},
      {"delivered while idle is ignored", S::Idle, E::Delivered, S::Idle},
      {"fail while idle is ignored", S::Idle, E::Fail, S::Idle},
      {"cancel while idle is ignored", S::Idle, E::Cancel, S::Idle},
      {"fail while recording", S::Recording, E::Fail, S::Error},
      {"fail while error stays error", S::Error, E::Fail, S::Error},
      {"cancel in error", S::Error, E::Cancel, S::Idle},
      {"cancel while transcribing", S::Transcribing, E::Cancel, S::Idle},
      {"reset outside error changes nothing", S::Recording, E::Reset, S::Recording},
      {"skip polish while polishing changes nothing", S::Polishing, E::SkipPolish, S::Polishing},
      {"press while recording changes nothing", S::Recording, E::Press, S::Recording},
      {"late mic open after a cancel", S::Idle, E::MicOpen, S::Idle},
  };
  for (const auto& row : rows) {
    // Each row starts from its own fresh state, so the order of the rows does not matter.
    core::Guarded<S> state("pipeline", row.from);
    apply_pipeline_event(state, row.event);
    EXPECT_EQ(read_pipeline_state(state), row.to) << row.name;
  }
}

TEST(PipelineState, PoisonedLockReadsErrorAndDropsEvents) {
  core::Guarded<S> state("pipeline", S::Recording);
  try {
    // The exception unwinds while this guard is held, and that poisons the lock.
    auto g = state.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(read_pipeline_state(state), S::Error);
  apply_pipeline_event(state, E::Cancel);
  // The stored value is still Recording. So Error was only reported by the read and not written,
  // and Cancel, which would have led to Idle, was dropped.
  EXPECT_EQ(state.lock_ignoring_poison().get(), S::Recording);
}

TEST(PipelineState, NamesAndPayloads) {
  // The three arrays are matched by index, so a new state needs an entry at the same place in
  // each, and a higher loop bound.
  const S all[] = {S::Idle, S::Arming, S::Recording, S::Finalizing, S::Transcribing, S::Polishing, S::Injecting, S::Error};
  const char* wire[] = {"idle", "arming", "recording", "finalizing", "transcribing", "polishing", "injecting", "error"};
  const char* label[] = {"Idle", "Arming", "Recording", "Finalizing", "Transcribing", "Polishing", "Injecting", "Error"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(state_name(all[i]), wire[i]);
    EXPECT_EQ(state_label(all[i]), label[i]);
  }
  // The dumps are compared as strings, so the order of the keys counts too. A missing mode is
  // written as null and not left out, while an empty session id stays an empty string.
  EXPECT_EQ(state_payload_json({"", S::Idle, std::nullopt, std::nullopt}).dump(),
            R"({"session_id":"","state":"idle","mode_id":null,"mode_name":null})");
  EXPECT_EQ(state_payload_json({"", S::Recording, std::nullopt, std::string("Email")}).dump(),
            R"({"session_id":"","state":"recording","mode_id":null,"mode_name":"Email"})");
  EXPECT_EQ(error_payload_json("audio", "no mic", std::nullopt).dump(),
            R"({"session_id":null,"code":"audio","message":"no mic","action":null})");
  EXPECT_EQ(error_payload_json("model", "m", std::string("Open Settings")).dump(),
            R"({"session_id":null,"code":"model","message":"m","action":"Open Settings"})");
  for (const char* good : {"pipeline://state", "hud://hover", "a-b_c:d/e"}) EXPECT_TRUE(valid_event_name(good)) << good;
  // Besides letters, the accepted names above use "-", "_", ":" and "/". An empty name, a space, a
  // letter outside ASCII and a dot are refused.
  for (const char* bad : {"", "pipeline state", "pipeline://é", "x.y"}) EXPECT_FALSE(valid_event_name(bad)) << bad;
}

}  // namespace
}  // namespace vorbellix::pipeline
