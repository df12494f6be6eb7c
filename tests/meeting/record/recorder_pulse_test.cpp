// The meeting recorder on a private PulseAudio daemon: a null sink as the default output, whose monitor is
// the other side, and a pipe source as the microphone. Speech played into the sink must reach system.pcm,
// and both files must end equally long (read back with sox).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "fakes/private_pulse.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/wait.hpp"
#include "meeting/record/recorder.hpp"
#include "meeting/record/recorder_audio.hpp"
#include "platform/linux/pulse_audio.hpp"

namespace vorbellix::meeting::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorbellix::testing::PrivatePulse;
using vorbellix::testing::run_tool;

constexpr std::uint32_t kMicRate = 22050;

// Feeds the pipe source silence at a microphone's pace.
class SilentMicrophone {
 public:
  explicit SilentMicrophone(const fs::path& fifo) {
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<float> block(kMicRate / 50, 0.0f);
      auto next = std::chrono::steady_clock::now();
      while (!stop.stop_requested() && fd_ >= 0) {
        if (::write(fd_, block.data(), block.size() * sizeof(float)) < 0 && errno != EAGAIN) return;
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~SilentMicrophone() {
    thread_.request_stop();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool opened() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::jthread thread_;
};

// What sox says of a raw 16 kHz file: its length in seconds and its RMS amplitude.
std::pair<double, double> sox_stat(const fs::path& pcm, const fs::path& dir) {
  const auto out = dir / (pcm.filename().string() + ".stat");
  if (run_tool({"sox", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", pcm.string(), "-n", "stat"}, out) != 0) {
    return {-1, -1};
  }
  std::ifstream in(out);
  std::string line;
  double length = -1, rms_amp = -1;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    std::istringstream value(line.substr(colon + 1));
    if (key.starts_with("Length (seconds)")) value >> length;
    if (key.starts_with("RMS     amplitude")) value >> rms_amp;
  }
  return {length, rms_amp};
}

// Whether the recorder writes the other side: system.pcm grows once its stream delivers (the null
// sink's monitor carries silence while nothing plays) and the recorder has flushed it.
bool other_side_recording(const fs::path& folder) {
  std::error_code ec;
  const auto size = fs::file_size(folder / "system.pcm", ec);
  return !ec && size > 0;
}

// Takes the recorder's events so far; `seen` becomes true once one was a speech piece of the other side
// (source 1), which the voice detector sends when that side's speech has ended. Answers `seen`.
template <class Events>
bool took_other_side_piece(Events& events, bool& seen) {
  while (auto e = events.try_recv()) {
    if (e->kind == record::CaptureEvent::Kind::Speech && e->speech.source == 1) seen = true;
  }
  return seen;
}

TEST(RecorderOnPulse, SpeechPlayedIntoTheDefaultOutputReachesSystemPcm) {
  ::signal(SIGPIPE, SIG_IGN);
  PrivatePulse pulse(
      [](const fs::path& dir) {
        return std::vector<std::string>{"module-null-sink sink_name=vx_out",
                                        "module-pipe-source source_name=vx_mic file=" + (dir / "mic.fifo").string() +
                                            " format=float32le rate=" + std::to_string(kMicRate) + " channels=1"};
      },
      {"mic.fifo"});
  if (!pulse.ready()) GTEST_SKIP() << "pulseaudio could not start here";
  ASSERT_EQ(pulse.pactl({"set-default-sink", "vx_out"}), 0);
  const fs::path wav = pulse.dir() / "far.wav";
  if (run_tool({"espeak-ng", "-w", wav.string(), "hello, this is the other side of the call"}, pulse.dir() / "espeak.log") != 0) {
    GTEST_SKIP() << "espeak-ng cannot run here";
  }
  SilentMicrophone mic(pulse.dir() / "mic.fifo");
  ASSERT_TRUE(mic.opened());

  vorbellix::testing::TempHome home;
  auto [tx, rx] = record::Channel<record::CaptureEvent>::make();
  record::CaptureConfig config;
  auto reply = config.reply.get_future();
  auto stop = config.stop;
  config.folder = home.root().string();
  config.input_device = "coreaudio:vx_mic";
  config.max_length = 60s;
  config.events = std::move(tx);
  config.capture_other_side = true;
  config.input = std::make_shared<vorbellix::platform::linux_audio::PulseAudioInput>(pulse.server());
  config.voice_model = loudness_model();
  std::thread capture([config = std::move(config)]() mutable { record::capture_thread_main(std::move(config)); });

  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  const auto answer = reply.get();
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(answer.other_side);
  // Speech played before the other side's stream runs would not be in system.pcm.
  ASSERT_TRUE(vorbellix::testing::wait_until("system.pcm to grow", 20s, [&] { return other_side_recording(home.root()); }));
  EXPECT_EQ(run_tool({"paplay", "-s", pulse.server(), "-d", "vx_out", wav.string()}, pulse.dir() / "paplay.log"), 0);
  bool other_piece = false;
  const auto take_pieces = [&] { return took_other_side_piece(rx, other_piece); };
  (void)vorbellix::testing::poll_until(20s, take_pieces);
  stop->store(true);
  capture.join();

  take_pieces();
  EXPECT_TRUE(other_piece);
  const auto mic_pcm = home.root() / "mic.pcm", system_pcm = home.root() / "system.pcm";
  ASSERT_TRUE(fs::exists(system_pcm));
  EXPECT_EQ(fs::file_size(mic_pcm), fs::file_size(system_pcm));
  const auto [mic_len, mic_rms] = sox_stat(mic_pcm, pulse.dir());
  const auto [sys_len, sys_rms] = sox_stat(system_pcm, pulse.dir());
  if (mic_len < 0) GTEST_SKIP() << "sox cannot run here";
  EXPECT_DOUBLE_EQ(mic_len, sys_len);
  EXPECT_GT(sys_len, 2.0);
  EXPECT_GT(sys_rms, 0.01);
  EXPECT_LT(mic_rms, 0.001);
}

// The module index pactl lists for the module whose arguments hold `needle`; -1 when none does.
int module_index(const PrivatePulse& pulse, const std::string& needle) {
  const auto out = pulse.dir() / "modules.txt";
  if (run_tool({"pactl", "-s", pulse.server(), "list", "short", "modules"}, out) != 0) return -1;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) return std::stoi(line);
  }
  return -1;
}

TEST(RecorderOnPulse, WhenTheOutputGoesTheOtherSideFollowsTheNewDefault) {
  ::signal(SIGPIPE, SIG_IGN);
  PrivatePulse pulse(
      [](const fs::path& dir) {
        return std::vector<std::string>{"module-null-sink sink_name=vx_out", "module-null-sink sink_name=vx_headset",
                                        "module-pipe-source source_name=vx_mic file=" + (dir / "mic.fifo").string() +
                                            " format=float32le rate=" + std::to_string(kMicRate) + " channels=1"};
      },
      {"mic.fifo"});
  if (!pulse.ready()) GTEST_SKIP() << "pulseaudio could not start here";
  ASSERT_EQ(pulse.pactl({"set-default-sink", "vx_out"}), 0);
  const fs::path wav = pulse.dir() / "far.wav";
  if (run_tool({"espeak-ng", "-w", wav.string(), "the headset carries the call now"}, pulse.dir() / "espeak.log") != 0) {
    GTEST_SKIP() << "espeak-ng cannot run here";
  }
  SilentMicrophone mic(pulse.dir() / "mic.fifo");
  ASSERT_TRUE(mic.opened());
  core::log::Capture log;
  vorbellix::testing::TempHome home;
  auto [tx, rx] = record::Channel<record::CaptureEvent>::make();
  record::CaptureConfig config;
  auto reply = config.reply.get_future();
  auto stop = config.stop;
  config.folder = home.root().string();
  config.input_device = "coreaudio:vx_mic";
  config.max_length = 60s;
  config.events = std::move(tx);
  config.capture_other_side = true;
  config.input = std::make_shared<vorbellix::platform::linux_audio::PulseAudioInput>(pulse.server());
  config.voice_model = loudness_model();
  std::thread capture([config = std::move(config)]() mutable { record::capture_thread_main(std::move(config)); });
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(reply.get().other_side);
  // The output goes away under a stream that runs on it.
  ASSERT_TRUE(vorbellix::testing::wait_until("system.pcm to grow", 20s, [&] { return other_side_recording(home.root()); }));
  // The output the call played on goes away; the headset is the default now.
  ASSERT_EQ(pulse.pactl({"set-default-sink", "vx_headset"}), 0);
  const int index = module_index(pulse, "sink_name=vx_out");
  ASSERT_GE(index, 0);
  ASSERT_EQ(pulse.pactl({"unload-module", std::to_string(index)}), 0);
  const char* const reopened = "meeting: the other side's stream failed and was reopened";
  (void)vorbellix::testing::poll_until(30s, [&] { return log.contains(core::log::Level::Info, reopened); });
  EXPECT_EQ(run_tool({"paplay", "-s", pulse.server(), "-d", "vx_headset", wav.string()}, pulse.dir() / "paplay.log"), 0);
  bool other_piece = false;
  const auto take_pieces = [&] { return took_other_side_piece(rx, other_piece); };
  (void)vorbellix::testing::poll_until(20s, take_pieces);
  stop->store(true);
  capture.join();
  EXPECT_TRUE(log.contains(core::log::Level::Info, reopened));
  take_pieces();
  EXPECT_TRUE(other_piece);
  EXPECT_EQ(fs::file_size(home.root() / "mic.pcm"), fs::file_size(home.root() / "system.pcm"));
}

}  // namespace
}  // namespace vorbellix::meeting::testing
