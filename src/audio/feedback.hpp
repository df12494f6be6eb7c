#pragma once
// Feedback sounds: the folder of the sound themes, the cached players of the current theme, and
// the output keep-awake player with its stop deadline.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"

namespace vorbellix::audio::feedback {

class Player {
 public:
  virtual ~Player() = default;
  virtual void stop() = 0;
};

// The three cues of one theme.
struct PlayerCache {
  std::string theme;
  std::shared_ptr<Player> start;
  std::shared_ptr<Player> stop;
  std::shared_ptr<Player> error;
};

// The folder that holds the sound themes; none when it could not be found.
core::Guarded<std::optional<std::filesystem::path>>& sounds_dir();
core::Guarded<PlayerCache>& players();

// The players of `theme` from the recorded sounds folder. A cue whose file is missing (or a missing
// folder) has no player and plays nothing.
PlayerCache load_players(std::string_view theme);
// Stops and lets go of the cache's players and its theme name.
void release_players(PlayerCache& cache);

// A silent stream that keeps the output device awake between cues, until its deadline.
struct KeepAwake {
  std::shared_ptr<Player> player;
  std::optional<std::chrono::steady_clock::time_point> stop_at;
};
core::Guarded<KeepAwake>& keep_awake();

}  // namespace vorbellix::audio::feedback
