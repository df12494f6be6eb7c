/*
 * Names the pipeline's stages and records how long they took, by key in a map or by name in a
 * list.
 */
#include "pipeline/stages.hpp"

namespace vorbellix::pipeline {

std::string_view stage_key_name(StageKey key) {
  switch (key) {
    case StageKey::Arming: return "arming";
    case StageKey::Recording: return "recording";
    case StageKey::Prepare: return "prepare";
    case StageKey::Stt: return "stt";
    case StageKey::SttBackground: return "stt_background";
    case StageKey::Polish: return "polish";
    case StageKey::Inject: return "inject";
  }
  return "";
}

void record_stage_ms(StageMap& map, StageKey key, std::uint32_t ms) { map.insert_or_assign(key, ms); }

// With the mark at 0 ms, calls at 120 and 300 ms record 120 and 180.
void StageTimings::stage(std::string name, std::chrono::steady_clock::time_point now) {
  stages.emplace_back(std::move(name), core::whole_ms<std::uint32_t>(now - mark));
  mark = now;
}

}  // namespace vorbellix::pipeline
