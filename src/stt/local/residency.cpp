/*
 * Decides which loaded engines give up their memory when another is about to load. make_room()
 * records the use, copies the tier and primary family, lists the other loaded engines with their
 * idle times, and hands the chosen families to log_unloads(). The tier and primary come from
 * set_residency(); until a tier is set, make_room() only records uses. The residency lock is held
 * for short reads and writes and released before engines are probed or unloaded.
 */
#include "stt/local/residency.hpp"

#include <algorithm>
#include <array>

#include "core/clock.hpp"
#include "core/log.hpp"

namespace vorbellix::stt::local {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::stt::local";
constexpr std::array<std::string_view, 3> kTierNames = {"Low", "Mid", "High"};

}  // namespace

// The enum value is the index, so kTierNames must keep the order of ResidencyTier.
std::string_view tier_name(ResidencyTier tier) { return kTierNames[static_cast<std::size_t>(tier)]; }

void set_residency(LocalEngines& engines, ResidencyTier tier, std::optional<Family> primary, std::shared_ptr<LocalEngine> resident) {
  std::shared_ptr<LocalEngine> replaced;  // freed after the lock is let go
  // Declared after `replaced` and therefore destroyed before it, which is what releases the lock
  // first.
  auto g = engines.residency.lock_ignoring_poison();
  if (g->tier != tier || g->primary != primary) {
    core::log::info(kTarget, "residency: {} tier, primary {}", tier_name(tier),
                    primary ? family_name(*primary) : std::string_view("none"));
  }
  g->tier = tier;
  g->primary = primary;
  replaced = std::exchange(g->resident, std::move(resident));
}

void record_use(LocalEngines& engines, Family family) {
  const auto now = engines.cache.clock()->steady();
  auto g = engines.residency.lock_ignoring_poison();
  // Updating in place keeps one entry per family; only a first use appends.
  for (auto& [f, at] : g->last_use) {
    if (f == family) {
      at = now;
      return;
    }
  }
  g->last_use.emplace_back(family, now);
}

std::vector<LoadedEntry> loaded_engines_except(LocalEngines& engines, std::optional<Family> except) {
  std::vector<LoadedEntry> out;
  for (const Family f : kFamilies) {
    if (f == except) continue;
    auto engine = loaded_engine(engines.cache, f);
    if (!engine) continue;
    const SlotState state = engine->probe();
    if (state == SlotState::Empty) continue;
    const auto now = engines.cache.clock()->steady();
    std::chrono::steady_clock::duration idle{};
    {
      auto g = engines.residency.lock_ignoring_poison();
      auto it = std::find_if(g->last_use.begin(), g->last_use.end(), [f](const auto& e) { return e.first == f; });
      if (it == g->last_use.end()) {
        g->last_use.emplace_back(f, now);
      } else {
        // `now` was read before the lock was taken, so another thread may have stamped a later
        // use; the clamp turns that negative span into zero.
        idle = std::max(now - it->second, std::chrono::steady_clock::duration::zero());
      }
    }
    // A run can be in progress while the slot's lock happens to be free, so both signs are
    // checked.
    const bool busy = state == SlotState::Busy || engine->run_in_progress();
    out.push_back(LoadedEntry{idle, busy, f, std::move(engine)});
  }
  return out;
}

void log_unloads(std::span<const Family> chosen, std::span<const LoadedEntry> entries, std::string_view reason) {
  for (const LoadedEntry& e : entries) {
    // Entries carry a shared reference to their engine, so it stays alive here even if the cache
    // slot changes meanwhile.
    if (std::find(chosen.begin(), chosen.end(), e.family) == chosen.end() || !e.engine) continue;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(e.idle).count();
    core::log::info(kTarget, "residency: {} unloaded ({}; idle {} s)", family_name(e.family), reason, secs);
    unload_any(*e.engine);
  }
}

void make_room(LocalEngines& engines, Family family, LocalEngine& engine) {
  if (!is_cached_engine(engines.cache, family, &engine)) return;
  record_use(engines, family);
  // A loaded or loading engine needs no new memory.
  if (engine.probe() != SlotState::Empty) return;
  std::optional<ResidencyTier> tier;
  std::optional<Family> primary;
  {
    // Copied out in a short scope because loaded_engines_except() takes the same lock again.
    auto g = engines.residency.lock_ignoring_poison();
    tier = g->tier;
    primary = g->primary;
  }
  if (!tier) return;

  const auto entries = loaded_engines_except(engines, family);
  const std::size_t n = entries.size();
  // The tier's numeric value doubles as the number of other engines that may stay.
  const auto may_stay = static_cast<std::size_t>(*tier);
  std::vector<const LoadedEntry*> candidates;
  for (const LoadedEntry& e : entries) {
    // Unloading a busy engine would wait for its transcription, so it is passed over, though it
    // still counts in n.
    if (e.busy) continue;
    if (*tier != ResidencyTier::Low && e.family == primary) continue;
    candidates.push_back(&e);
  }
  // With two others loaded, Low unloads 2, Mid 2 - 1 = 1 and High 0. The comparison comes before
  // the subtraction because n is unsigned and would wrap when fewer are loaded than may stay.
  const std::size_t to_unload = *tier == ResidencyTier::Low ? n : (n < may_stay + 1 ? 0 : n - may_stay);
  // Longest idle goes first, and equal idle times keep family order. The primary sorts last, which
  // matters only at Low, since the other tiers have already left it out.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const LoadedEntry* a, const LoadedEntry* b) {
    if (primary) {
      const bool a_primary = a->family == *primary;
      const bool b_primary = b->family == *primary;
      if (a_primary != b_primary) return !a_primary;
    }
    return a->idle > b->idle;
  });
  // Busy and primary engines count towards to_unload but are not candidates, so fewer may be
  // unloaded than the tier asks for.
  const std::size_t k = std::min(to_unload, candidates.size());
  if (k == 0) return;
  std::vector<Family> chosen;
  for (std::size_t i = 0; i < k; ++i) chosen.push_back(candidates[i]->family);
  log_unloads(chosen, entries, fmt::format("room for {}", family_name(family)));
}

}  // namespace vorbellix::stt::local
