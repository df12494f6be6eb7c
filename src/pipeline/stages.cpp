#include "pipeline/stages.hpp"

#include <limits>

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

std::uint32_t whole_ms(std::chrono::steady_clock::duration d) {
  if (d.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return ms > static_cast<std::int64_t>(kMax) ? kMax : static_cast<std::uint32_t>(ms);
}

std::uint32_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return whole_ms(std::chrono::steady_clock::now() - since);
}

void StageTimings::stage(std::string name, std::chrono::steady_clock::time_point now) {
  stages.emplace_back(std::move(name), whole_ms(now - mark));
  mark = now;
}

}  // namespace vorbellix::pipeline
