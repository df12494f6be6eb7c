#pragma once
// Feedback sounds: short cues for the start, stop and failure of a dictation in one of seven themes,
// each a folder of three WAV files. The players of the current theme are made once and kept, so a
// cue only rewinds and plays. A dictation start also keeps the audio output awake for 15 minutes
// with a silent looping player.
//
// The records live in one FeedbackState, each behind its own lock: the sounds folder, the output
// the players come from, the player cache and the keep-awake slot.
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "platform/audio_output.hpp"
#include "settings/general.hpp"

namespace vorbellix::audio::feedback {

using Player = platform::SoundPlayer;

enum class SoundCue : std::uint8_t { Start = 0, Stop = 1, Error = 2 };
// "Start", "Stop", "Error".
std::string_view cue_name(SoundCue cue);
// "dictation-start.wav", "dictation-stop.wav", "error.wav".
std::string_view cue_file(SoundCue cue);

inline constexpr std::array<std::string_view, 7> kThemes{"deep", "hush", "glass", "flow", "quiet", "wood", "felt"};
inline constexpr std::string_view kSilenceFile = "silence.wav";
inline constexpr std::chrono::seconds kKeepAwakeFor{900};

// The three cues of one theme; `theme` is the text it was built for, exactly as given.
struct PlayerCache {
  std::string theme;
  std::shared_ptr<Player> start;
  std::shared_ptr<Player> stop;
  std::shared_ptr<Player> error;
  bool loaded = false;  // false: nothing was built yet, or it was released
};

// A silent stream that keeps the output device awake between cues, until its deadline.
struct KeepAwake {
  std::shared_ptr<Player> player;
  std::optional<std::chrono::steady_clock::time_point> stop_at;
};

// The feedback sounds of the application. The composition root makes one with the state, hands it
// the output and the set-up step the folder; cues and the keep-awake reaper use it on the main
// thread. Each member under its own lock.
struct FeedbackState {
  // The folder that holds the sound themes; none when it could not be found.
  core::Guarded<std::optional<std::filesystem::path>> sounds_dir{"sounds folder"};
  // Where players come from; none plays nothing.
  core::Guarded<std::shared_ptr<platform::AudioOutput>> output{"sound output"};
  core::Guarded<PlayerCache> players{"feedback players"};
  core::Guarded<KeepAwake> keep_awake{"keep awake"};
};

// One of the seven theme names: an exact match, else "hush".
std::string_view theme_name(std::string_view theme);
// The cue's file in the theme's folder when it exists, else the system sound of the cue.
std::filesystem::path sound_path(FeedbackState& state, SoundCue cue, std::string_view theme);
// A prepared player of the file; none (with a warning) when it does not load.
std::shared_ptr<Player> new_player(FeedbackState& state, const std::filesystem::path& path);

// The players of `theme`; a cue that does not load has none and stays silent.
PlayerCache load_players(FeedbackState& state, std::string_view theme);
// Stops and lets go of the cache's players and its theme name.
void release_players(PlayerCache& cache);

// Plays one cue when its flag is set and the volume is above 0, rebuilding the cache first when it
// was built for another theme text.
void play(FeedbackState& state, SoundCue cue, const settings::Sounds& sounds);

// Plays the start cue, then starts the keep-awake player or moves its deadline 15 minutes ahead.
// The deadline is read on `clock`. Runs on the main thread.
void keep_output_awake(FeedbackState& state, const settings::Sounds& sounds, const core::Clock& clock);
// Stops the keep-awake player once its deadline has passed on `clock`. Runs on the main thread.
void expire_keep_awake(FeedbackState& state, const core::Clock& clock);

}  // namespace vorbellix::audio::feedback
