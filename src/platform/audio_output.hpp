#pragma once
// Sound playback for short cues: a file is decoded once into a player, which then only rewinds and
// plays, so that a cue starts without delay.
#include <filesystem>
#include <memory>

#include "core/error.hpp"

namespace vorbellix::platform {

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // 0 … 1.
  virtual void set_volume(float volume) = 0;
  // Plays from the start again whether or not it is playing.
  virtual void rewind() = 0;
  // False when playback could not start.
  virtual bool play() = 0;
  // Loop until stopped (true) or play once (false).
  virtual void set_looping(bool looping) = 0;
  virtual void stop() = 0;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // The file decoded and ready to play; the error names what went wrong.
  [[nodiscard]] virtual core::Result<std::unique_ptr<SoundPlayer>> load(const std::filesystem::path& file) = 0;
};

}  // namespace vorbellix::platform
