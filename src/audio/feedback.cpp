#include "audio/feedback.hpp"

namespace vorbellix::audio::feedback {

core::Guarded<std::optional<std::filesystem::path>>& sounds_dir() {
  static auto* g = new core::Guarded<std::optional<std::filesystem::path>>("sounds folder");
  return *g;
}

core::Guarded<PlayerCache>& players() {
  static auto* g = new core::Guarded<PlayerCache>("feedback players");
  return *g;
}

// Playing the cues belongs to the audio output, which does not decode the theme files yet, so the
// cache carries the theme alone.
PlayerCache load_players(std::string_view theme) { return PlayerCache{std::string(theme), nullptr, nullptr, nullptr}; }

void release_players(PlayerCache& cache) {
  for (auto* p : {&cache.start, &cache.stop, &cache.error}) {
    if (*p) (*p)->stop();
    p->reset();
  }
  cache.theme.clear();
}

core::Guarded<KeepAwake>& keep_awake() {
  static auto* g = new core::Guarded<KeepAwake>("keep awake");
  return *g;
}

}  // namespace vorbellix::audio::feedback
