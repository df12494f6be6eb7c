#include "stt/local/residency.hpp"

#include <algorithm>
#include <array>

#include "core/clock.hpp"
#include "core/log.hpp"

namespace vorbellix::stt::local {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::stt::local";

constexpr std::array<std::string_view, 3> kFamilyNames = {"Whisper", "Parakeet", "Qwen3-ASR"};

std::size_t index_of(Family f) { return static_cast<std::size_t>(f); }

}  // namespace

std::string_view family_name(Family family) { return kFamilyNames[index_of(family)]; }

std::vector<LoadedEngine> list_loaded_engines(std::uint8_t skip) {
  std::vector<LoadedEngine> out;
  const auto now = core::clock()->steady();
  for (const Family f : kFamilies) {
    if (static_cast<std::uint8_t>(f) == skip) continue;
    auto engine = loaded_engine(f);
    if (!engine) continue;
    bool in_use = false;
    if (const auto* s = dynamic_cast<const SessionState*>(engine.get())) {
      if (!s->session_loaded()) continue;
      in_use = s->session_busy();
    }
    std::chrono::steady_clock::duration idle{};
    {
      // A poisoned cache still holds usable times.
      auto cache = engine_cache().lock_ignoring_poison();
      auto& last = cache->last_use[index_of(f)];
      if (!last) last = now;
      idle = std::max(now - *last, std::chrono::steady_clock::duration::zero());
    }
    out.push_back(LoadedEngine{idle, in_use, f, std::move(engine)});
  }
  return out;
}

void log_unloads(std::span<const Family> chosen, std::span<const LoadedEngine> entries, std::string_view reason) {
  for (const LoadedEngine& e : entries) {
    if (std::find(chosen.begin(), chosen.end(), e.family) == chosen.end() || !e.engine) continue;
    if (auto* s = dynamic_cast<SessionState*>(e.engine.get())) {
      if (!s->try_unload()) continue;
    } else {
      unload_any(*e.engine);
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(e.idle).count();
    core::log::info(kTarget, "residency: {} unloaded ({}; idle {} s)", family_name(e.family), reason, secs);
  }
}

}  // namespace vorbellix::stt::local
