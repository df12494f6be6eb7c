// The capture loop on a clock the test moves: each 100 ms sleep advances the clock and feeds the scripted
// microphone and output monitor what a device would have delivered in that time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "fakes/temp_home.hpp"
#include "meeting/record/recorder.hpp"
#include "meeting/record/recorder_audio.hpp"
#include "platform/headless/audio_input.hpp"

namespace vorbellix::meeting::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorbellix::platform::headless::ScriptedAudioInput;
using vorbellix::platform::headless::ScriptedDevice;

// The uid string fills two fields of the device, so a test names it once. The single channel makes
// one float one frame, which lets feed() count samples as time.
ScriptedDevice scripted_source(std::uint32_t id, std::string uid, std::uint32_t rate, bool input) {
  ScriptedDevice d;
  d.device = vorbellix::platform::AudioDevice{id, input, uid, uid, std::nullopt};
  d.config = vorbellix::platform::StreamConfig{std::nullopt, rate, 1, vorbellix::platform::SampleFormat::F32};
  return d;
}

// Runs the capture loop on the test's own thread. A test changes config, the feeds and on_tick
// first, then calls run(), which moves config away. Whatever a test still needs from config after
// that, such as the stop flag, the control block or the reply future, has to be copied or taken
// out before.
struct ThreadFixture : ::testing::Test {
  vorbellix::testing::TempHome home;
  std::shared_ptr<ScriptedAudioInput> input = std::make_shared<ScriptedAudioInput>();
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  record::CaptureConfig config;
  record::EventReceiver events;
  std::future<record::CaptureReply> reply;
  std::vector<float> mic_feed, system_feed;  // played from the start, silence after their end
  std::size_t mic_at = 0, system_at = 0;
  bool feed_system = true;
  bool feed_mic = true;
  // Shared hold on the stop flag for callbacks that need it after run() has moved config. It stays
  // null unless a test sets it.
  std::shared_ptr<audio::StopFlag> config_stop;
  int ticks = 0;
  std::function<void(int)> on_tick;  // after the feed of each tick

  void SetUp() override {
    input->set_devices({scripted_source(1, "mic", 48000, true), scripted_source(2, "out.monitor", 48000, false)});
    input->set_default(1);
    input->set_output_monitor(2);
    auto [tx, rx] = record::Channel<record::CaptureEvent>::make();
    events = std::move(rx);
    config.events = std::move(tx);
    config.folder = home.root().string();
    config.max_length = 60min;
    config.silence_limit = 60s;
    config.capture_other_side = true;
    config.input = input;
    config.voice_model = loudness_model();
    config.timing.clock = clock;
    // The clock moves before the feed, so a block stands for time that has already passed, and
    // on_tick comes last so that a test acts on a finished tick. Everything happens inside the
    // loop's own sleep call, so no second thread races with the test.
    config.timing.sleep = [this](std::chrono::milliseconds d) {
      clock->advance(d);
      if (feed_mic) feed(mic_feed, mic_at, 1);
      if (feed_system) feed(system_feed, system_at, 2);
      ++ticks;
      if (on_tick) on_tick(ticks);
    };
    // The future has to be taken here, while the promise still sits in config.
    reply = config.reply.get_future();
  }

  // Delivers one block of 4800 samples, which is 100 ms at 48 kHz, whatever sleep was asked for.
  // Without an open stream it returns before it reads the script, so the position does not move
  // and no sample is lost. A script of 72,000 samples lasts 15 ticks, and zeros follow it.
  void feed(const std::vector<float>& from, std::size_t& at, std::uint32_t device) {
    auto* stream = input->latest_stream(device);
    if (!stream) return;
    std::vector<float> block(4800, 0.0f);
    for (auto& s : block) s = at < from.size() ? from[at++] : 0.0f;
    stream->deliver(block);
  }

  // Replaces on_tick, so a test with its own callback has to set the flag itself. The callback
  // owns a copy of the flag's pointer because config is gone by the time it runs.
  void stop_after(int n) {
    auto stop = config.stop;
    on_tick = [stop, n](int t) {
      if (t == n) stop->store(true);
    };
  }

  // Works once per test, since it gives config away. The capture has returned before the queue is
  // drained, so the last element is the last event the capture sent.
  std::vector<record::CaptureEvent> run() {
    record::run_capture(std::move(config));
    std::vector<record::CaptureEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  static std::vector<record::CaptureNotice> notices(const std::vector<record::CaptureEvent>& all, record::CaptureNotice::Kind kind) {
    std::vector<record::CaptureNotice> out;
    for (const auto& e : all) {
      if (e.kind == record::CaptureEvent::Kind::Notice && e.notice.kind == kind) out.push_back(e.notice);
    }
    return out;
  }
  fs::path file(const char* name) const { return home.root() / name; }
};

TEST_F(ThreadFixture, RecordsBothSidesToEqualFilesAndEndsOnTheStopFlag) {
  int rate = 0;
  auto words = spoken(home.root(), "hello from the other side of the call", &rate);
  if (words.empty()) GTEST_SKIP() << "espeak-ng cannot run here";
  // The far end at the monitor's 48 kHz, one second in.
  std::vector<float> far = silence(48000, 1000);
  // Resamples by picking the nearest earlier sample. At a rate of 22,050, sample 48,000 of the
  // output reads word sample 22,050. The loop bound, rounded down, keeps the index below
  // words.size(), and multiplying before dividing keeps the integer arithmetic exact.
  for (std::size_t i = 0; i < words.size() * 48000 / static_cast<std::size_t>(rate); ++i) {
    far.push_back(words[i * static_cast<std::size_t>(rate) / 48000]);
  }
  system_feed = far;
  mic_feed = tone(48000, 1500, 0.3f);
  // 80 ticks are 8 s on the clock. The length check below accepts 7.7 to 8.1 s, so a block or two
  // may be missing at the ends.
  stop_after(80);
  const auto all = run();
  const auto r = reply.get();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.other_side);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().kind, record::CaptureEvent::Kind::Ended);
  EXPECT_EQ(all.back().reason, record::StopReason::User);
  EXPECT_TRUE(events.ended());
  EXPECT_EQ(fs::file_size(file("mic.pcm")), fs::file_size(file("system.pcm")));
  EXPECT_NEAR(record::pcm_file_ms(file("mic.pcm")), 7900, 200);
  bool mic_piece = false, other_piece = false;
  for (const auto& e : all) {
    if (e.kind != record::CaptureEvent::Kind::Speech) continue;
    (e.speech.source == 0 ? mic_piece : other_piece) = true;
  }
  EXPECT_TRUE(mic_piece);
  EXPECT_TRUE(other_piece);
  EXPECT_FALSE(notices(all, record::CaptureNotice::Kind::Levels).empty());
  const auto names = input->stream_names();
  ASSERT_EQ(names.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test: the name has to
  // begin with this process's id.
  EXPECT_EQ(names[0].rfind(fmt::format("Vorbellix meeting {}.", ::getpid()), 0), 0u) << names[0];
}

TEST_F(ThreadFixture, AStoredReasonWinsOverTheThreadsOwn) {
  {
    // Stored before the run starts. The loop still runs to its 60 s limit, which is 600 ticks of
    // 100 ms, so the stored reason replaces the loop's own at the end but does not end it early.
    std::lock_guard l(config.stop_reason->m);
    config.stop_reason->reason = record::StopReason::CallEnded;
  }
  config.max_length = 60s;
  feed_mic = feed_system = false;
  const auto all = run();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().kind, record::CaptureEvent::Kind::Ended);
  EXPECT_EQ(all.back().reason, record::StopReason::CallEnded);
  EXPECT_EQ(ticks, 600);
}

TEST_F(ThreadFixture, LengthLimitWarnsAndEnds_AnExtensionGetsItsOwnWarning) {
  config.max_length = 60s;
  auto control = config.control;
  on_tick = [control](int t) {
    // At 30 s the limit grows from 60 s to 60 + 120 = 180 s, which is 1800 ticks. The new limit's
    // warning is due at 60 s.
    if (t == 300) control->extension_ms.fetch_add(120'000);
  };
  feed_system = false;
  feed_mic = false;
  const auto all = run();
  const auto soon = notices(all, record::CaptureNotice::Kind::EndingSoon);
  ASSERT_EQ(soon.size(), 2u);
  EXPECT_EQ(soon[0].minutes, 1u);  // warned at once: 60 s is inside the 120 s lead
  EXPECT_EQ(soon[1].minutes, 2u);  // the 180 s limit, warned 120 s ahead
  EXPECT_EQ(all.back().reason, record::StopReason::MaxLength);
  EXPECT_EQ(ticks, 1800);
  // The other side delivered nothing: its file kept pace with the clock through silence.
  EXPECT_NEAR(record::pcm_file_ms(file("system.pcm")), 180'000, 400);
  EXPECT_EQ(notices(all, record::CaptureNotice::Kind::SystemSilent).size(), 1u);
}

TEST_F(ThreadFixture, SilenceIsReportedOnceUntilActivityReArmsIt) {
  // 200 s leaves room for a third notice at 190 s, so a count of two shows that the notice does
  // not repeat without new activity.
  config.max_length = 200s;
  feed_mic = feed_system = false;
  auto control = config.control;
  on_tick = [control](int t) {
    if (t == 700) control->activity.store(true);
  };
  const auto all = run();
  // At 60 s, and again 60 s after the activity at 70 s.
  EXPECT_EQ(notices(all, record::CaptureNotice::Kind::Silence).size(), 2u);
}

TEST_F(ThreadFixture, HoursOfNoteTakingAreCounted) {
  // One second past the second hour, so that the two-hour notice falls before the limit.
  config.max_length = 7201s;
  feed_system = false;
  feed_mic = false;
  config.capture_other_side = false;
  const auto all = run();
  const auto hours = notices(all, record::CaptureNotice::Kind::StillTakingNotes);
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_EQ(hours[0].hours, 1u);
  EXPECT_FALSE(hours[0].recently_active);
  EXPECT_EQ(hours[1].hours, 2u);
  EXPECT_FALSE(fs::exists(file("system.pcm")));
}

TEST_F(ThreadFixture, AMicrophoneThatCannotReopenEndsTheCapture) {
  auto in = input;
  on_tick = [in](int t) {
    if (t != 20) return;
    // The device goes before its stream fails, so the attempt to reopen finds no microphone. The
    // test sets no stop flag, so the capture has to end by itself.
    in->remove_device(1);
    in->latest_stream(1)->fail(vorbellix::platform::StreamErrorKind::DeviceNotAvailable);
  };
  const auto all = run();
  EXPECT_EQ(notices(all, record::CaptureNotice::Kind::MicLost).size(), 1u);
  EXPECT_EQ(all.back().reason, record::StopReason::MicLost);
  EXPECT_EQ(fs::file_size(file("mic.pcm")), fs::file_size(file("system.pcm")));
}

TEST_F(ThreadFixture, TheOtherSideIsReopenedFromTheNewDefaultOutput) {
  core::log::Capture log;
  auto in = input;
  on_tick = [in, this](int t) {
    if (t == 10) {
      // The new devices and monitor are in place before the old stream fails, because the recorder
      // looks for the default output when it reopens. The fixture still feeds device 2 only, so
      // the headset's stream gets no blocks and the equal file sizes do not depend on audio from
      // it.
      in->set_devices({scripted_source(1, "mic", 48000, true), scripted_source(3, "headset.monitor", 44100, false)});
      in->set_output_monitor(3);
      in->latest_stream(2)->fail(vorbellix::platform::StreamErrorKind::DeviceNotAvailable);
    }
    if (t == 100) config_stop->store(true);
  };
  // The callback reads config_stop at tick 100, not when it is created, so setting it here is
  // early enough. It has to happen before run() moves config.
  config_stop = config.stop;
  const auto all = run();
  EXPECT_TRUE(log.contains(core::log::Level::Info, "meeting: the other side's stream failed and was reopened"));
  EXPECT_EQ(input->stream_names().size(), 2u);
  EXPECT_EQ(fs::file_size(file("mic.pcm")), fs::file_size(file("system.pcm")));
}

TEST_F(ThreadFixture, AMicrophoneThatWillNotOpenRepliesAndSendsNothing) {
  // Without a default input the opening fails. The error travels in the reply alone: not even an
  // Ended event is sent, and the channel is closed.
  input->set_default(std::nullopt);
  const auto all = run();
  const auto r = reply.get();
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  EXPECT_TRUE(all.empty());
  EXPECT_TRUE(events.ended());
}

TEST_F(ThreadFixture, WithoutAMonitorTheMicrophoneRecordsAlone) {
  core::log::Capture log;
  input->set_output_monitor(std::nullopt);
  // Five ticks are enough, as the warning comes from the opening. The microphone goes on alone and
  // no system.pcm is created.
  stop_after(5);
  const auto all = run();
  EXPECT_FALSE(reply.get().other_side);
  EXPECT_TRUE(log.contains(core::log::Level::Warn,
                           "meeting: the other side cannot be captured: audio error: there is no default output to record"));
  EXPECT_FALSE(fs::exists(file("system.pcm")));
}

}  // namespace
}  // namespace vorbellix::meeting::testing
