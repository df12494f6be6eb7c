#pragma once
// The residency rules of the local speech engines: the memory tier and primary family, when each
// family was last used, the listing of loaded engines with their idle times, making room before a
// model loads, and unloading chosen families with their log lines.
//
// Locks: the residency lock, one per cache slot and one per engine's model; no routine here holds
// two of them at once, and a probe only tries a lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "models/integrity.hpp"
#include "stt/local/engine_cache.hpp"

namespace vorbellix::stt::local {

// How many engines of other families may stay loaded when one loads: 0, 1, 2.
enum class ResidencyTier : std::uint8_t { Low = 0, Mid = 1, High = 2 };
std::string_view tier_name(ResidencyTier tier);

struct Residency {
  // An extra reference to the primary engine, so that it survives a cache change.
  std::shared_ptr<LocalEngine> resident;
  // At most one entry per family, in order of first use.
  std::vector<std::pair<Family, std::chrono::steady_clock::time_point>> last_use;
  std::optional<std::chrono::steady_clock::time_point> last_pressure;
  // None: no memory rules apply yet.
  std::optional<ResidencyTier> tier;
  std::optional<Family> primary;
};
// The local engines' state that lives as long as the process: the family cache slots and the
// residency record, each under its own lock. The composition root makes one (inside
// stt::SpeechEngines); dispatchers and plans hold it shared.
struct LocalEngines {
  // `clock` is the application's; the residency rules read it through the cache.
  // `checked` is the record of checked model files the engines' loads share.
  explicit LocalEngines(std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>(),
                        std::shared_ptr<models::integrity::Record> checked = std::make_shared<models::integrity::Record>())
      : cache(std::move(clock), std::move(checked)) {}

  EngineCache cache;
  core::Guarded<Residency> residency{"residency"};
};

// Sets tier, primary and the resident engine together; logs "residency: {} tier, primary {}" when
// the tier or the primary changes.
void set_residency(LocalEngines& engines, ResidencyTier tier, std::optional<Family> primary, std::shared_ptr<LocalEngine> resident);

// Stamps the family's last use with now.
void record_use(LocalEngines& engines, Family family);

struct LoadedEntry {
  std::chrono::steady_clock::duration idle{};
  bool busy = false;  // its lock is held, or a transcription of it is in progress
  Family family = Family::Whisper;
  std::shared_ptr<LocalEngine> engine;
};

// Every family but `except` whose cached engine is loaded, in family order. A family without a
// recorded use gets one now and shows idle 0. Unloads nothing.
std::vector<LoadedEntry> loaded_engines_except(LocalEngines& engines, std::optional<Family> except);

// Logs "residency: {} unloaded ({}; idle {} s)" and unloads, for each entry of a chosen family.
void log_unloads(std::span<const Family> chosen, std::span<const LoadedEntry> entries, std::string_view reason);

// Before `engine` (of `family`) loads its model: records the use and unloads what the tier does
// not let stay. Does nothing for a value that is not the family's cached one. Never fails.
void make_room(LocalEngines& engines, Family family, LocalEngine& engine);

}  // namespace vorbellix::stt::local
