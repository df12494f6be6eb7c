/*
 * Checks which sound file is played for a dictation cue, at what volume, and how long the silent
 * loop that keeps the output awake goes on. The fixture points a FeedbackState at a temporary
 * sounds folder and at an output that records load, play, loop and stop as text lines, so tests
 * compare those lines instead of listening. Time comes from a manual clock, which lets the
 * 15-minute limit be crossed at once. Player cache and keep-awake loop both live in the state, so
 * successive calls within a test build on each other.
 */
#include "audio/feedback.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "platform/headless/audio_output.hpp"

namespace vorbellix::audio::feedback {
namespace {

using namespace std::chrono_literals;
using platform::headless::RecordingAudioOutput;

// A sounds folder with the "hush" and "glass" themes and the silence file, a recording output, and
// feedback records of the test's own.
class Feedback : public ::testing::Test {
 protected:
  // The files hold a single letter: the recording output takes them as loadable, and they mainly
  // have to exist for the path lookup. The process id in the folder name keeps parallel test
  // processes apart.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vorbellix-sounds-" + std::to_string(::getpid()));
    for (const char* theme : {"hush", "glass"}) {
      std::filesystem::create_directories(dir_ / theme);
      for (SoundCue cue : {SoundCue::Start, SoundCue::Stop, SoundCue::Error}) std::ofstream(dir_ / theme / cue_file(cue)) << "x";
    }
    std::ofstream(dir_ / kSilenceFile) << "x";
    **state_.sounds_dir.lock() = dir_;
    **state_.output.lock() = out_;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
  }
  // Leaves out the load and stop events, so a test can compare what was started without depending
  // on when files were loaded.
  std::vector<std::string> plays() {
    std::vector<std::string> out;
    for (auto& e : out_->events()) {
      if (e.starts_with("play ") || e.starts_with("loop ")) out.push_back(e);
    }
    return out;
  }

  std::filesystem::path dir_;
  FeedbackState state_;
  // Shared with state_.output, so the test can read the events and set refusals on the very output
  // the code plays to.
  std::shared_ptr<RecordingAudioOutput> out_ = std::make_shared<RecordingAudioOutput>();
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
};

// The switches for the single cues keep their defaults, with which all three cues are played.
settings::Sounds sounds(std::string theme, float volume = 0.4f) {
  settings::Sounds s;
  s.theme = std::move(theme);
  s.volume = volume;
  return s;
}

TEST(ThemeName, ExactNamesOnly) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Matching is case-sensitive, and whatever is not a known theme, the empty text included,
  // becomes hush.
  const Row rows[] = {{"deep", "deep"}, {"felt", "felt"}, {"Glass", "hush"}, {"", "hush"}, {"chime", "hush"}};
  for (const auto& row : rows) EXPECT_EQ(theme_name(row.in), row.out) << row.in;
}

TEST_F(Feedback, SoundPathFallsBackToTheSystemSound) {
  EXPECT_EQ(sound_path(state_, SoundCue::Stop, "glass"), dir_ / "glass" / "dictation-stop.wav");
  // The name deep is a valid theme, but the fixture made no folder for it, so the missing file
  // leads to the system sound.
  EXPECT_EQ(sound_path(state_, SoundCue::Start, "deep"), "/System/Library/Sounds/Tink.aiff");
  **state_.sounds_dir.lock() = std::nullopt;
  // Without a sounds folder even the default theme uses the system sound.
  EXPECT_EQ(sound_path(state_, SoundCue::Error, "hush"), "/System/Library/Sounds/Basso.aiff");
}

TEST_F(Feedback, VolumeGatesAndCaps) {
  play(state_, SoundCue::Start, sounds("hush", 0.0f));
  play(state_, SoundCue::Start, sounds("hush", -1.0f));
  EXPECT_TRUE(out_->events().empty()) << "nothing loads for a silent cue";
  // A volume of zero or less returns before the players are loaded, so a muted user costs no file
  // access.
  EXPECT_FALSE((*state_.players.lock())->loaded);
  // 1.5 is capped to 1.00 on its way to the output.
  play(state_, SoundCue::Start, sounds("hush", 1.5f));
  EXPECT_EQ(plays(), std::vector<std::string>{"play hush/dictation-start.wav at 1.00"});
}

TEST_F(Feedback, TheCacheKeepsTheThemeTextAsGiven) {
  play(state_, SoundCue::Stop, sounds("Glass"));
  // The cache holds the setting's text, not the hush it resolves to. The second Glass then matches
  // and reuses the players, while glass differs and loads its own set.
  EXPECT_EQ((*state_.players.lock())->theme, "Glass");
  play(state_, SoundCue::Stop, sounds("Glass"));
  play(state_, SoundCue::Stop, sounds("glass"));
  EXPECT_EQ(plays(), (std::vector<std::string>{"play hush/dictation-stop.wav at 0.40", "play hush/dictation-stop.wav at 0.40",
                                               "play glass/dictation-stop.wav at 0.40"}));
  // Kept in a local so that begin and end below belong to the same list.
  const auto events = out_->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "load glass/dictation-stop.wav"), 1) << "reloaded once for glass";
  EXPECT_EQ(std::count(events.begin(), events.end(), "load hush/dictation-stop.wav"), 1) << "loaded once for Glass";
}

TEST_F(Feedback, OnlyEnabledCuesPlay) {
  auto s = sounds("hush");
  // Only the error cue is switched off; the other two must still play.
  s.error = false;
  for (SoundCue cue : {SoundCue::Start, SoundCue::Stop, SoundCue::Error}) play(state_, cue, s);
  EXPECT_EQ(plays(), (std::vector<std::string>{"play hush/dictation-start.wav at 0.40", "play hush/dictation-stop.wav at 0.40"}));
}

TEST_F(Feedback, AFileThatDoesNotLoadStaysSilentWithAWarning) {
  core::log::Capture logs;
  // Set before the first play, because that call is what loads the files.
  out_->refuse(dir_ / "hush" / "error.wav");
  play(state_, SoundCue::Error, sounds("hush"));
  EXPECT_TRUE(plays().empty());
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, "sound " + (dir_ / "hush" / "error.wav").string() +
                                                        " did not load: the file is not a sound this output can play"));
}

TEST_F(Feedback, AStartThatWillNotPlayIsLogged) {
  core::log::Capture logs;
  // Here the file loads and only starting it fails, a separate path with its own warning.
  out_->refuse_play(dir_ / "hush" / "dictation-start.wav");
  play(state_, SoundCue::Start, sounds("hush"));
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, "the Start cue would not play"));
}

// The limit runs from the latest start. Starts at minutes 0 and 10 put the end at minute 25: at
// minute 24 the loop is still there, though 15 minutes after the first start have passed, and at
// minute 25 exactly it is stopped.
TEST_F(Feedback, TwoStartsShareOneKeepAwakePlayer) {
  keep_output_awake(state_, sounds("hush"), *clock_);
  clock_->advance(10min);
  keep_output_awake(state_, sounds("hush"), *clock_);
  // The output names a file by its folder and file name, and the silence file lies directly in the
  // sounds folder.
  const std::string silence = (dir_.filename() / kSilenceFile).string();
  // The second start plays its cue again but adds no second loop; the loop runs at volume 0.
  EXPECT_EQ(plays(), (std::vector<std::string>{"play hush/dictation-start.wav at 0.40", "loop " + silence + " at 0.00",
                                               "play hush/dictation-start.wav at 0.40"}));
  clock_->advance(14min);
  expire_keep_awake(state_, *clock_);
  EXPECT_NE((*state_.keep_awake.lock())->player, nullptr) << "15 minutes after the second start have not passed";
  clock_->advance(1min);
  expire_keep_awake(state_, *clock_);
  EXPECT_EQ((*state_.keep_awake.lock())->player, nullptr);
  EXPECT_EQ(out_->events().back(), "stop " + silence);
}

TEST_F(Feedback, NoSilenceFileMeansNoKeepAwake) {
  // The cue itself does not depend on the silence file, so it still plays and only the loop is
  // left out.
  std::filesystem::remove(dir_ / kSilenceFile);
  keep_output_awake(state_, sounds("hush"), *clock_);
  EXPECT_EQ(plays(), std::vector<std::string>{"play hush/dictation-start.wav at 0.40"});
  EXPECT_EQ((*state_.keep_awake.lock())->player, nullptr);
}

}  // namespace
}  // namespace vorbellix::audio::feedback
