#pragma once
// The sub-step durations of one dictation, by step, in milliseconds. This map becomes the history
// row's latency figures and the delivered result's latency.
#include <chrono>
#include <cstdint>
#include <map>
#include <string_view>

namespace vorbellix::pipeline {

enum class StageKey : std::uint8_t {
  Arming = 0,
  Recording = 1,
  Prepare = 2,
  Stt = 3,
  SttBackground = 4,
  Polish = 5,
  Inject = 6,
};

// "arming", "recording", "prepare", "stt", "stt_background", "polish", "inject"
std::string_view stage_key_name(StageKey key);

using StageMap = std::map<StageKey, std::uint32_t>;

// Sets the key's value, replacing one already there.
void record_stage_ms(StageMap& map, StageKey key, std::uint32_t ms);

// Whole milliseconds from `since` to now on the monotonic clock, saturated at the largest u32; 0
// when the clock reads earlier than `since`.
std::uint32_t elapsed_ms(std::chrono::steady_clock::time_point since);
std::uint32_t whole_ms(std::chrono::steady_clock::duration d);

}  // namespace vorbellix::pipeline
