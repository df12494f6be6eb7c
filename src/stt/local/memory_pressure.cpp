/*
 * Records the time of the pressure under the residency lock, passes the news to each loaded
 * engine, then picks those that may go and hands them to log_unloads.
 */
#include "stt/local/memory_pressure.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "stt/local/residency.hpp"

namespace vorbellix::stt::local {

namespace {
constexpr std::chrono::seconds kWarnIdle{600};
}  // namespace

void relieve_memory_pressure(LocalEngines& engines, bool critical) {
  std::optional<ResidencyTier> tier;
  std::optional<Family> primary;
  {
    auto g = engines.residency.lock_ignoring_poison();
    g->last_pressure = engines.cache.clock()->steady();
    tier = g->tier;
    primary = g->primary;
  }
  if (!tier) return;

  const auto entries = loaded_engines_except(engines, std::nullopt);
  for (const LoadedEntry& e : entries) e.engine->note_memory_pressure();
  std::vector<Family> chosen;
  for (const LoadedEntry& e : entries) {
    // With no primary recorded this comparison is false for each family, so none is spared for it.
    if (e.busy || e.family == primary) continue;
    // At the warning level 599 seconds idle stays and 600 goes.
    if (!critical && e.idle < kWarnIdle) continue;
    chosen.push_back(e.family);
  }
  if (chosen.empty()) return;
  log_unloads(chosen, entries, critical ? "critical memory pressure" : "memory pressure");
}

}  // namespace vorbellix::stt::local
