// The capture through the real PulseAudio layer, against a private daemon started here: its own
// runtime folders and socket, a null sink and a pipe source fed with espeak-ng speech. No system or
// user instance is touched; the test is skipped only when pulseaudio cannot start at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include "audio/capture_thread.hpp"
#include "audio/input_devices.hpp"
#include "audio/output.hpp"
#include "core/log.hpp"
#include "fakes/private_pulse.hpp"
#include "fakes/wait.hpp"
#include "platform/linux/pulse_audio.hpp"


namespace vorbellix::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The pipe source, the speech file and the writer's pace all share this rate, so no resampling
// comes between the words written and the samples captured.
constexpr std::uint32_t kPipeRate = 22050;

using vorbellix::testing::PrivatePulse;
using vorbellix::testing::run_tool;

// The test's microphone: a pipe source the test writes at a microphone's pace, and a sink to play into.
PrivatePulse pulse_with_pipe_microphone() {
  return PrivatePulse(
      [](const fs::path& dir) {
        // The fifo lies in the daemon's own folder, where PipeWriter opens it by the same name.
        // The source reads raw mono 32-bit floats, the layout in which the writer sends its
        // buffer.
        return std::vector<std::string>{"module-null-sink sink_name=vx_out",
                                        "module-pipe-source source_name=vx_mic file=" + (dir / "mic.fifo").string() +
                                            " format=float32le rate=" + std::to_string(kPipeRate) + " channels=1"};
      },
      {"mic.fifo"});
}

// Gives an empty vector when espeak-ng fails or its file can't be opened, which the caller takes
// as a reason to skip.
std::vector<float> speech(const fs::path& dir) {
  const fs::path wav = dir / "speech.wav";
  if (run_tool({"espeak-ng", "-w", wav.string(), "the quick brown fox jumps over the lazy dog"}, dir / "espeak.log") != 0) return {};
  SF_INFO info{};
  SNDFILE* sf = sf_open(wav.c_str(), SFM_READ, &info);
  if (!sf) return {};
  std::vector<float> out(static_cast<std::size_t>(info.frames));
  sf_readf_float(sf, out.data(), info.frames);
  sf_close(sf);
  // The samples go into the pipe without conversion, so the file must already have the pipe
  // source's rate and its single channel.
  EXPECT_EQ(info.samplerate, static_cast<int>(kPipeRate));
  EXPECT_EQ(info.channels, 1);
  return out;
}

// Keeps the pipe source going at the pace a microphone delivers, with silence until told to speak,
// then the words, then silence again.
class PipeWriter {
 public:
  explicit PipeWriter(const fs::path& fifo) {
    // Opening a fifo for writing without blocking fails when nobody has it open for reading, so
    // opened() also tells that the source is there. The descriptor is set before the thread
    // starts, because pump reads it without the lock.
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    thread_ = std::jthread([this](std::stop_token stop) { pump(stop); });
  }
  ~PipeWriter() {
    // The thread has to be joined before the descriptor is closed, or pump could write to a closed
    // or reused number.
    thread_.request_stop();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  // Meant for one call per writer: pump keeps its position in the words and does not go back to
  // the start for a second set.
  void speak(std::vector<float> samples) {
    std::lock_guard l(m_);
    words_ = std::move(samples);
    speaking_ = true;
  }
  // Turns true when the last words are copied into the buffer, just before they are written, so a
  // caller still has to allow time for them to arrive.
  bool spoke() const { return spoke_.load(); }

 private:
  void pump(std::stop_token stop) {
    // A fiftieth of a second: 22050 / 50 = 441 samples, matching the 20 ms step below.
    const std::size_t chunk = kPipeRate / 50;
    std::vector<float> buffer(chunk);
    std::size_t at = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested() && fd_ >= 0) {
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      std::size_t n = chunk;
      {
        std::lock_guard l(m_);
        if (speaking_ && at < words_.size()) {
          // The last chunk may be short: 1000 samples go out as 441, 441 and 118. Only n samples
          // are written, so no silence is mixed into the end of the words.
          n = std::min(chunk, words_.size() - at);
          std::copy_n(words_.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
          at += n;
          if (at == words_.size()) spoke_ = true;
        }
      }
      // A full chunk is 441 * 4 = 1764 bytes, below the pipe's atomic write size, so it goes in
      // whole or not at all. When the pipe is full the chunk is dropped and the pace goes on;
      // another error, such as the reader having gone, ends the thread.
      if (::write(fd_, buffer.data(), n * sizeof(float)) < 0 && errno != EAGAIN) return;
      // The deadline moves on from the previous deadline and not from the present time, so a late
      // wake-up does not add up to a slower pace.
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  }
  std::mutex m_;
  std::vector<float> words_;
  bool speaking_ = false;
  std::atomic<bool> spoke_{false};
  int fd_ = -1;
  std::jthread thread_;
};

// Gives each test a daemon of its own, so unloading a module in one can't disturb another. A skip
// in SetUp keeps the test body from running, so the bodies can rely on input_ being set.
class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pipe goes away with its source; a write then fails instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
    if (!pulse_.ready()) GTEST_SKIP() << "pulseaudio could not start here (see its log in " << pulse_.dir() << ")";
    input_ = std::make_shared<platform::linux_audio::PulseAudioInput>(pulse_.server());
  }
  CaptureRequest request() {
    CaptureRequest r;
    r.input = input_;
    // The id is the "coreaudio:" prefix followed by the source's name, on this platform too.
    r.device_id = "coreaudio:vx_mic";
    return r;
  }
  // Declared before input_, so that it is destroyed after it and the fixture lets go of its input
  // while the daemon still exists.
  PrivatePulse pulse_ = pulse_with_pipe_microphone();
  std::shared_ptr<platform::linux_audio::PulseAudioInput> input_;
};

TEST_F(PulseCapture, ListsSourcesButNotTheMonitorsOfOutputs) {
  const auto devices = enumerate_input_devices(*input_);
  // The null sink brings a monitor source with it, which PulseAudio lists among the sources; a
  // count of one shows that it was left out.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].uid, "vx_mic");
  EXPECT_TRUE(devices[0].is_default);
  EXPECT_EQ(devices[0].transport, TransportKind::Virtual);
  settings::Audio audio;
  audio.input_device = "coreaudio:vx_mic";
  auto chosen = choose_input_device(*input_, audio);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->reason, DeviceChoiceReason::Explicit);
  auto missing = open_input_device(input_, "coreaudio:nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "input device coreaudio:nothing was not found");
}

TEST_F(PulseCapture, RecordsSpeechSampleForSample) {
  const auto words = speech(pulse_.dir());
  if (words.empty()) GTEST_SKIP() << "espeak-ng could not make the speech";
  PipeWriter writer(pulse_.dir() / "mic.fifo");
  ASSERT_TRUE(writer.opened());
  auto r = request();
  // The future and the stop flag are taken out first, since the request is moved into the capture
  // thread below.
  auto report = r.report.get_future();
  auto stop = r.stop;
  auto capture = capture_thread_entry(std::move(r));
  ASSERT_EQ(report.wait_for(10s), std::future_status::ready);
  // The report carries the rate of the opened stream. Speaking before it arrives could lose the
  // first words.
  ASSERT_EQ(report.get(), CaptureReport(kPipeRate));
  writer.speak(words);
  ASSERT_TRUE(vorbellix::testing::wait_until("the words written into the pipe", 30s, [&] { return writer.spoke(); }));
  // The last chunk still has to be written and pass through the server; stopping at once would cut
  // off the tail.
  std::this_thread::sleep_for(300ms);
  stop->store(true);
  ASSERT_EQ(capture.result.wait_for(10s), std::future_status::ready);
  auto result = capture.result.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->reopens, 0);
  EXPECT_NE(result->stream, nullptr) << "a healthy stream can be kept warm";
  // Same format on both sides, so the server hands the samples over untouched.
  const auto first = [](const std::vector<float>& s) {
    return std::find_if(s.begin(), s.end(), [](float x) { return x != 0.0f; }) - s.begin();
  };
  const auto spoken = first(words);
  const auto heard = first(result->samples);
  ASSERT_LT(heard, static_cast<std::ptrdiff_t>(result->samples.size()));
  const std::size_t n = std::min(words.size() - spoken, result->samples.size() - heard);
  // The comparison covers just the overlap, so a recording cut short would match trivially; at
  // least nine tenths of the words must be there.
  EXPECT_GT(n, (words.size() - spoken) * 9 / 10);
  std::size_t same = 0;
  // The floats are compared exactly, so a change of gain, a conversion or one lost sample shows
  // up.
  for (std::size_t i = 0; i < n; ++i) same += result->samples[heard + i] == words[spoken + i];
  EXPECT_EQ(same, n);
}

TEST_F(PulseCapture, AnUnpluggedMicrophoneEndsTheCapture) {
  core::log::Capture logs;
  PipeWriter writer(pulse_.dir() / "mic.fifo");
  auto r = request();
  auto report = r.report.get_future();
  auto capture = capture_thread_entry(std::move(r));
  ASSERT_EQ(report.wait_for(10s), std::future_status::ready);
  // Half a second of a constant level, 11025 samples, which the capture must still hand over after
  // the source has gone.
  writer.speak(std::vector<float>(kPipeRate / 2, 0.1f));
  ASSERT_TRUE(vorbellix::testing::wait_until("the sound written into the pipe", 30s, [&] { return writer.spoke(); }));
  // Unloading the module removes the source as pulling out a microphone would. The writer's next
  // write then fails, which is why SetUp ignores SIGPIPE.
  ASSERT_EQ(pulse_.pactl({"unload-module", "module-pipe-source"}), 0);
  // Nobody raises the stop flag: the capture ends by itself.
  ASSERT_EQ(capture.result.wait_for(10s), std::future_status::ready);
  auto result = capture.result.get();
  // Losing the device is not an error for the caller: the sound so far is returned, but with no
  // stream to keep warm.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stream, nullptr);
  EXPECT_GE(result->samples.size(), kPipeRate / 2);
  bool ended = false;
  for (const auto& rec : logs.of("vorbellix_lib::pipeline::session")) {
    ended |= rec.message.starts_with("could not reopen the microphone: input device coreaudio:vx_mic was not found; ending");
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vorbellix::audio

namespace vorbellix::audio {
namespace {

TEST(PulseOutput, ADictationMutesTheDefaultOutputAndGivesItBackOnce) {
  PrivatePulse pulse = pulse_with_pipe_microphone();
  if (!pulse.ready()) GTEST_SKIP() << "pulseaudio could not start here (see its log in " << pulse.dir() << ")";
  platform::linux_audio::PulseOutputVolume out(pulse.server());
  const auto device = out.default_output_device();
  ASSERT_TRUE(device) << device.error().message();
  // An id of 0 stands for no default device, which would make the silencing below do nothing.
  ASSERT_NE(*device, 0u) << "the null sink is the default output";
  ASSERT_EQ(out.muted(*device).value(), false);
  core::Guarded<output::OutputDuck> saved("output duck");
  output::silence_output(saved, &out);
  EXPECT_EQ(saved.lock_ignoring_poison()->mode, output::kMuted);
  EXPECT_EQ(out.muted(*device).value(), true);
  output::restore_output(saved, &out);
  EXPECT_EQ(out.muted(*device).value(), false);
  ASSERT_TRUE(out.set_volume(*device, 0.25f));
  // PulseAudio stores volumes as integers, so 0.25 need not come back exactly.
  EXPECT_NEAR(out.volume(*device).value(), 0.25f, 0.001f);
}

}  // namespace
}  // namespace vorbellix::audio
