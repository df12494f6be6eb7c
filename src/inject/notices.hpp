#pragma once
// Texts of a dictation's delivery: why another speech engine stood in for the chosen one, and the
// durations of the stages for the timing log line.
#include <cstdint>
#include <string>
#include <vector>

namespace vorbellix::inject {

struct EngineFallback {
  enum class Reason { NotDownloaded, NoApiKey, NotOnThisMac };
  std::string chosen;  // the engine or model the user chose
  std::string used;    // the engine that ran instead
  Reason reason = Reason::NotDownloaded;
};

std::string fallback_notice(const EngineFallback& record);

struct StageTiming {
  std::string name;
  std::uint64_t ms = 0;
};

// "stt 120, cleanup 300": each stage as "{name} {ms}", joined with ", ".
std::string format_stage_timings(const std::vector<StageTiming>& stages);

}  // namespace vorbellix::inject
