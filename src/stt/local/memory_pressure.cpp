#include "stt/local/memory_pressure.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/clock.hpp"
#include "stt/local/residency.hpp"

namespace vorbellix::stt::local {

namespace {
constexpr std::chrono::seconds kWarnIdle{600};
}  // namespace

void relieve_memory_pressure(bool critical) {
  std::uint8_t tier = kNoTier;
  std::uint8_t primary = kNoFamily;
  {
    auto cache = engine_cache().lock_ignoring_poison();
    cache->last_pressure = core::clock()->steady();
    tier = cache->tier;
    primary = cache->primary;
  }
  if (tier == kNoTier) return;

  const auto entries = list_loaded_engines(kNoFamily);
  std::vector<Family> chosen;
  for (const LoadedEngine& e : entries) {
    if (e.in_use || static_cast<std::uint8_t>(e.family) == primary) continue;
    if (!critical && e.idle < kWarnIdle) continue;
    chosen.push_back(e.family);
  }
  if (chosen.empty()) return;
  log_unloads(chosen, entries, critical ? "critical memory pressure" : "memory pressure");
}

}  // namespace vorbellix::stt::local
