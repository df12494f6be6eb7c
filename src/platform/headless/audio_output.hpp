#pragma once
// The in-process audio output: players that play nothing and record what they were asked, so that
// tests see which cue played at which volume.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_output.hpp"

namespace vorbellix::platform::headless {

class RecordingAudioOutput final : public AudioOutput {
 public:
  // A file that does not exist, or one named here, does not load.
  [[nodiscard]] core::Result<std::unique_ptr<SoundPlayer>> load(const std::filesystem::path& file) override;
  void refuse(std::filesystem::path file);
  // Plays that would not start.
  void refuse_play(std::filesystem::path file);

  // "load hush/error.wav", "play hush/error.wav at 0.40", "loop silence.wav", "stop silence.wav", in
  // call order, with each path relative to its sounds folder's parent when it has two parts.
  std::vector<std::string> events();
  void clear();

  struct Log {
    std::mutex m;
    std::vector<std::string> events;
  };

 private:
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::vector<std::filesystem::path> refused_;
  std::vector<std::filesystem::path> refused_play_;
  std::mutex m_;
};

}  // namespace vorbellix::platform::headless
