/*
 * Hands out players that make no sound and write loads, plays and stops to one shared log. load()
 * checks the file against both refusal lists and fixes the player's play() answer there and then,
 * so a refusal must be registered before the load it should affect. events() and clear() work on
 * that same log, which stays alive as long as the output or a player holds it.
 */
#include "platform/headless/audio_output.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vorbellix::platform::headless {

namespace {

// Keeps at most one folder: "/x/hush/error.wav" gives "hush/error.wav", while a bare "silence.wav"
// stays as it is.
std::string short_name(const std::filesystem::path& file) {
  const auto parent = file.parent_path().filename();
  return parent.empty() ? file.filename().string() : (parent / file.filename()).string();
}

class RecordingPlayer final : public SoundPlayer {
 public:
  RecordingPlayer(std::shared_ptr<RecordingAudioOutput::Log> log, std::string name, bool plays)
      : log_(std::move(log)), name_(std::move(name)), plays_(plays) {}
  void set_volume(float volume) override { volume_ = volume; }
  void rewind() override {}
  bool play() override {
    // The line is written even when plays_ is false, so a play that does not start is in the log
    // too.
    note(fmt::format("{} {} at {:.2f}", looping_ ? "loop" : "play", name_, volume_));
    return plays_;
  }
  void set_looping(bool looping) override { looping_ = looping; }
  void stop() override { note("stop " + name_); }

 private:
  void note(std::string e) {
    std::lock_guard l(log_->m);
    log_->events.push_back(std::move(e));
  }
  std::shared_ptr<RecordingAudioOutput::Log> log_;
  std::string name_;
  bool plays_;
  float volume_ = 1.0f;
  bool looping_ = false;
};

}  // namespace

core::Result<std::unique_ptr<SoundPlayer>> RecordingAudioOutput::load(const std::filesystem::path& file) {
  std::error_code ec;
  bool refused = false;
  bool plays = true;
  {
    std::lock_guard l(m_);
    refused = std::find(refused_.begin(), refused_.end(), file) != refused_.end();
    plays = std::find(refused_play_.begin(), refused_play_.end(), file) == refused_play_.end();
  }
  // With ec passed, a failed file check counts as "not a regular file" instead of throwing. A
  // refused load adds no event.
  if (refused || !std::filesystem::is_regular_file(file, ec)) return core::fail("the file is not a sound this output can play");
  {
    std::lock_guard l(log_->m);
    log_->events.push_back("load " + short_name(file));
  }
  return std::unique_ptr<SoundPlayer>(std::make_unique<RecordingPlayer>(log_, short_name(file), plays));
}

void RecordingAudioOutput::refuse(std::filesystem::path file) {
  std::lock_guard l(m_);
  refused_.push_back(std::move(file));
}

void RecordingAudioOutput::refuse_play(std::filesystem::path file) {
  std::lock_guard l(m_);
  refused_play_.push_back(std::move(file));
}

std::vector<std::string> RecordingAudioOutput::events() {
  std::lock_guard l(log_->m);
  return log_->events;
}

void RecordingAudioOutput::clear() {
  std::lock_guard l(log_->m);
  log_->events.clear();
}

}  // namespace vorbellix::platform::headless
