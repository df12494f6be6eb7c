#pragma once
// The memory-pressure watcher: the system's pressure events, at a warning and a critical level,
// give back the memory of idle local models. Started once by the set-up step; its thread is one of
// the application's workers and ends when they are stopped at quit.
//
// On Linux the events come from pressure-stall triggers on /proc/pressure/memory: a warning when
// some tasks stall on memory for 150 ms within a 2 s window, critical when all of them do. A
// kernel without pressure-stall information (or one that refuses the triggers) leaves the
// application unwatched, with a warning.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/threads.hpp"
#include "llm/local/model_thread.hpp"
#include "stt/local/residency.hpp"

namespace vorbellix::app {

enum class MemoryPressure { Warn, Critical };

// "Warn", "Critical".
std::string_view to_text(MemoryPressure level);

// Bits of an event's pending data.
inline constexpr std::uint64_t kPressureWarnBit = 2;
inline constexpr std::uint64_t kPressureCriticalBit = 4;

// Critical when the critical bit is set, Warn otherwise.
MemoryPressure level_from_mask(std::uint64_t pending);

// One event: logs it, relieves the speech engines and, at the critical level, has the local text
// model unloaded. Runs on the source's thread and never waits for a busy engine or the model thread.
void on_memory_pressure(stt::local::LocalEngines& engines, llm::local::ModelDoor& text_model, MemoryPressure level);

// A source of pressure events. Once started it calls the handler with the pending data of each
// event, on a thread of `workers`, until they are stopped.
class PressureSource {
 public:
  virtual ~PressureSource() = default;
  [[nodiscard]] virtual core::Status start(std::function<void(std::uint64_t pending)> handler, core::threads::Workers& workers) = 0;
};

inline constexpr std::string_view kPsiMemoryFile = "/proc/pressure/memory";
std::unique_ptr<PressureSource> psi_pressure_source(std::filesystem::path file = std::filesystem::path(kPsiMemoryFile));

// The started sources, kept while their threads may run: whoever holds them declares them before
// the workers the sources start on, so the threads are joined first.
using PressureSources = core::Guarded<std::vector<std::unique_ptr<PressureSource>>>;

// Starts the source with on_memory_pressure over `engines` and `text_model` as its handler and keeps it in `kept`. A
// source that cannot start is logged ("memory pressure is not watched: no dispatch source") and
// dropped; false then.
bool start_memory_pressure_watcher(std::unique_ptr<PressureSource> source, core::threads::Workers& workers,
                                   PressureSources& kept, std::shared_ptr<stt::local::LocalEngines> engines,
                                   std::shared_ptr<llm::local::ModelDoor> text_model);

}  // namespace vorbellix::app
