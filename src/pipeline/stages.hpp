#pragma once
// The sub-step durations of one dictation, by step, in milliseconds. This map becomes the history
// row's latency figures and the delivered result's latency.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"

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

// The stage and sub-step durations of one dictation, from the key release on: recording a stage
// appends the time since the previous mark and moves the mark to now.
struct StageTimings {
  std::vector<std::pair<std::string, std::uint32_t>> stages;
  std::vector<std::pair<std::string, std::uint32_t>> substeps;
  std::chrono::steady_clock::time_point mark{};

  void stage(std::string name, std::chrono::steady_clock::time_point now);
  void substep(std::string name, std::uint32_t ms) { substeps.emplace_back(std::move(name), ms); }
};

}  // namespace vorbellix::pipeline
