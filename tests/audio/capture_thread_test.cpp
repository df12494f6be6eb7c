/*
 * Runs the capture loop against a scripted microphone and checks what it records, reports and
 * recovers from. Scenario replaces the loop's pause with a step of a manual clock that also
 * delivers audio, runs a script and may raise the stop flag, so a minute of recording needs no
 * real waiting and sample counts can be exact. Other tests use real threads to check how the
 * result is handed over and how a wait is woken. Callbacks must be set, and the report future
 * taken, before the request is moved into the capture.
 */
#include "audio/capture_thread.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "core/log.hpp"
#include "scripted_devices.hpp"

namespace vorbellix::audio {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using platform::headless::ScriptedInputStream;

// Voiced whenever a frame carries energy: tests speak with a tone and pause with zeros.
class EnergyModel final : public VoiceModel {
 public:
  // The tone has an RMS of about 0.35, well over the threshold, and zeros give 0, so the verdict
  // on each full frame of either is certain.
  float probability(std::span<const float> frame) override { return level_rms(frame) > 0.05f ? 1.0f : 0.0f; }
};

// Silence delivers zeros and keeps the stream alive; Nothing delivers no samples at all, which is
// how a stalled device looks.
enum class Signal { Nothing, Silence, Tone, Square };

// Drives one capture on the test's thread: the capture's 10 ms pause moves a manual clock, and the
// script then decides what the device does at that moment.
struct Scenario {
  std::shared_ptr<ScriptedAudioInput> input;
  std::uint32_t device = 1;
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::chrono::steady_clock::time_point t0 = clock->steady();
  // Must stay above report and stop: members are initialised in declaration order and both are
  // taken from it. They remain usable after go() has moved the request away.
  CaptureRequest request;
  std::future<CaptureReport> report = request.report.get_future();
  std::shared_ptr<StopFlag> stop = request.stop;
  // What the device sends during the 10 ms that end at `t` (ms since the start).
  std::function<Signal(std::int64_t t)> signal = [](std::int64_t) { return Signal::Tone; };
  std::function<void(Scenario&, std::int64_t t)> script = [](Scenario&, std::int64_t) {};
  std::int64_t stop_at = 3000;
  // Runs on across chunks, so the wave's phase does not jump at a chunk border.
  std::size_t sent = 0;
  std::vector<float> levels;
  std::vector<std::pair<std::uint32_t, std::size_t>> pieces;  // number, length
  std::vector<std::int64_t> auto_stops;

  // The callbacks capture this, so a Scenario must stay where it was built.
  explicit Scenario(std::vector<ScriptedDevice> devices, std::optional<std::string> id = "coreaudio:m") {
    input = scripted(std::move(devices), 1);
    request.input = input;
    request.device_id = std::move(id);
    request.clock = clock;
    request.on_level = [this](float rms) { levels.push_back(rms); };
    request.on_piece = [this](std::uint32_t n, std::vector<float> s, std::uint32_t) { pieces.emplace_back(n, s.size()); };
    request.voice_model = [] { return std::make_unique<EnergyModel>(); };
    // The order within a step matters: audio up to t is delivered before the script and the stop
    // check, so a fault or stop at t = 1000 leaves exactly 1000 ms captured.
    request.sleep = [this](std::chrono::nanoseconds d) {
      clock->advance(std::chrono::duration_cast<milliseconds>(d));
      const std::int64_t t = now();
      deliver(signal(t));
      script(*this, t);
      if (t >= stop_at) stop->store(true);
    };
  }
  std::int64_t now() const { return std::chrono::duration_cast<milliseconds>(clock->steady() - t0).count(); }
  ScriptedInputStream* stream() { return input->latest_stream(device); }
  void deliver(Signal s) {
    auto* st = stream();
    // Without a playing stream these 10 ms are lost, not sent later, so a gap shows up in the
    // sample count.
    if (s == Signal::Nothing || !st || !st->playing()) return;
    const std::uint32_t rate = st->config().sample_rate;
    // 10 ms of audio: 480 samples at 48 kHz, 160 at 16 kHz.
    std::vector<float> chunk(rate / 100);
    for (auto& x : chunk) {
      const double phase = static_cast<double>(sent++) / rate;
      if (s == Signal::Tone) x = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * phase));
      // Every sample is 1 or -1, so the RMS is exactly 1 over any stretch and level tests can
      // compare for equality.
      if (s == Signal::Square) x = std::fmod(phase * 100, 1.0) < 0.5 ? 1.0f : -1.0f;
      if (s == Signal::Silence) x = 0.0f;
    }
    st->deliver(chunk);
  }
  // Runs the capture on the calling thread and returns when it has ended. The request is moved
  // away, so a Scenario can run once.
  CaptureResult go() {
    request.auto_stop = [this] { auto_stops.push_back(now()); };
    return capture_thread_main(std::move(request));
  }
};

// The last step's audio arrives before the stop, which gives 3000 × 48 = 144000 samples. The
// stream comes back open but paused.
TEST(CaptureThread, ReportsTheRateAndReturnsTheRecordingWithItsStream) {
  Scenario run({mic(1, "m", fourcc("bltn"))});
  auto result = run.go();
  ASSERT_TRUE(result);
  EXPECT_EQ(run.report.get(), CaptureReport(48000));
  EXPECT_EQ(result->sample_rate, 48000u);
  EXPECT_EQ(result->samples.size(), 3000u * 48);
  EXPECT_NE(result->stream, nullptr);
  EXPECT_EQ(result->reopens, 0);
  EXPECT_FALSE(run.input->latest_stream(1)->playing());
}

// The same failure goes out twice: as text through the report future and as a CaptureError in the
// result.
TEST(CaptureThread, AFailedOpenIsReportedAndReturned) {
  Scenario run({mic(1, "m", fourcc("bltn"))}, "coreaudio:gone");
  auto result = run.go();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CaptureError::Kind::Device);
  EXPECT_EQ(run.report.get(), CaptureReport(std::unexpected("input device coreaudio:gone was not found")));
}

// The first samples arrive at 1510 ms. Bluetooth is still within its limit then and keeps its
// first stream, while the built-in microphone has used up its three reopens and records on the
// last stream. Both end with the full 1500 ms that were sent.
TEST(CaptureThread, StallLimitFollowsTheTransport) {
  struct Row {
    const char* name;
    std::uint32_t transport;
    std::uint8_t reopens;
  };
  const Row rows[] = {{"bluetooth waits 2 s for its first samples", fourcc("blue"), 0},
                      {"built-in waits 0.3 s", fourcc("bltn"), 3}};
  for (const auto& row : rows) {
    core::log::Capture logs;
    Scenario run({mic(1, "m", row.transport)});
    run.signal = [](std::int64_t t) { return t > 1500 ? Signal::Tone : Signal::Nothing; };
    auto result = run.go();
    ASSERT_TRUE(result) << row.name;
    EXPECT_EQ(result->reopens, row.reopens) << row.name;
    EXPECT_EQ(result->samples.size(), (3000u - 1500u) * 48) << row.name;
    if (row.reopens > 0) {
      // With a limit of 300 ms and a poll every 10 ms, the first poll past the limit reads 310.
      EXPECT_TRUE(logs.contains(core::log::Level::Warn,
                                "the microphone stopped delivering audio 310 ms into the recording (freshly opened stream, "
                                "nothing for 310 ms); reopening it (1/3)"))
          << row.name;
    }
  }
}

// One recording has one sample rate, so a device that returns at another rate is as unusable as
// one that is gone. The capture then ends long before the 60 s stop and keeps its samples, but
// hands back no stream.
TEST(CaptureThread, AReopenThatFailsEndsWithWhatWasCaptured) {
  struct Row {
    const char* name;
    void (*at_one_second)(Scenario&);
    const char* warning;
  };
  const Row rows[] = {
      {"back at another rate",
       [](Scenario& run) {
         run.input->device(1)->config.sample_rate = 44100;
         run.stream()->fail(platform::StreamErrorKind::BackendSpecific, "the stream was suspended");
       },
       "could not reopen the microphone: it came back at 44100 Hz instead of 48000 Hz; ending with the 1000 ms "
       "captured so far"},
      {"unplugged",
       [](Scenario& run) {
         // Fetched before the removal, because stream() looks it up through the input that is
         // about to lose the device.
         auto* gone = run.stream();
         run.input->remove_device(1);
         gone->fail(platform::StreamErrorKind::DeviceNotAvailable);
       },
       "could not reopen the microphone: input device coreaudio:m was not found; ending with the 1000 ms captured so far"},
  };
  for (const auto& row : rows) {
    core::log::Capture logs;
    Scenario run({mic(1, "m", fourcc("usb "))});
    run.stop_at = 60'000;
    run.script = [&](Scenario& r, std::int64_t t) {
      if (t == 1000) row.at_one_second(r);
    };
    auto result = run.go();
    ASSERT_TRUE(result) << row.name;
    EXPECT_EQ(result->samples.size(), 48000u) << row.name;
    EXPECT_EQ(result->stream, nullptr) << row.name;
    // The attempt counts even though it failed.
    EXPECT_EQ(result->reopens, 1) << row.name;
    EXPECT_LT(run.now(), 1100) << row.name;
    EXPECT_TRUE(logs.contains(core::log::Level::Warn, row.warning)) << row.name;
    EXPECT_TRUE(logs.contains(core::log::Level::Warn,
                              "the microphone stream reported an error 1000 ms into the recording (freshly opened stream); "
                              "reopening it (1/3)"))
        << row.name;
  }
}

// Once the three reopens are spent, a device that sends nothing is waited out until the stop at 3
// s, though its stream is not kept. A reported error ends the capture at once instead.
TEST(CaptureThread, AfterThreeReopensStallsAreRiddenOutButErrorsEnd) {
  {
    Scenario run({mic(1, "m", fourcc("bltn"))});
    run.signal = [](std::int64_t) { return Signal::Nothing; };
    core::log::Capture logs;
    auto result = run.go();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reopens, 3);
    EXPECT_GE(run.now(), 3000);
    EXPECT_EQ(result->stream, nullptr);
    EXPECT_TRUE(logs.contains(core::log::Level::Info, "not keeping the microphone warm: it had stopped delivering audio"));
  }
  {
    Scenario run({mic(1, "m", fourcc("bltn"))});
    run.script = [](Scenario& r, std::int64_t t) {
      // The errors at 100, 200 and 300 ms each cost a reopen; the one at 400 ms finds none left,
      // so the run ends there.
      if (t % 100 == 0) r.stream()->fail(platform::StreamErrorKind::BackendSpecific, "glitch");
    };
    auto result = run.go();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reopens, 3);
    EXPECT_EQ(run.now(), 400);
    EXPECT_EQ(result->stream, nullptr);
  }
}

// Each stream has its own counter, so the count must be carried over when a stream is replaced: 2
// from the first plus 1 from the second. The overruns themselves cause no reopen; the error at
// 1000 ms does.
TEST(CaptureThread, OverrunsAddUpOverReplacedStreams) {
  Scenario run({mic(1, "m", fourcc("usb "))});
  run.script = [](Scenario& r, std::int64_t t) {
    if (t == 500 || t == 600) r.stream()->fail(platform::StreamErrorKind::BufferOverrun);
    if (t == 1000) r.stream()->fail(platform::StreamErrorKind::BackendSpecific, "x");
    if (t == 2000) r.stream()->fail(platform::StreamErrorKind::BufferOverrun);
  };
  auto result = run.go();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->overruns, 3u);
  EXPECT_EQ(result->reopens, 1);
}

TEST(CaptureThread, AWarmStreamIsReusedUnlessItFailed) {
  for (bool failed : {false, true}) {
    Scenario run({mic(1, "m", fourcc("usb "))});
    auto warm = open_input_device(run.input, "coreaudio:m");
    ASSERT_TRUE(warm);
    // Set before the handover, so the capture has to notice the failure before it plays the
    // stream.
    if (failed) (*warm)->cells().error_flag = true;
    run.request.warm_stream = std::move(*warm);
    auto result = run.go();
    ASSERT_TRUE(result);
    // The warm stream is serial 1; a fresh one would be 2.
    EXPECT_EQ(run.input->played(), std::vector<int>{failed ? 2 : 1}) << failed;
    EXPECT_EQ(run.input->streams_of(1).size(), 1u) << "the failed warm stream is let go: " << failed;
    EXPECT_EQ(result->samples.size(), 3000u * 48);
  }
}

// The scripted stop would come at 120 s, so the length limit is what ends this run. Both the
// callback and the log line must appear exactly once.
TEST(CaptureThread, StopsItselfAtTheLengthLimitOnce) {
  core::log::Capture logs;
  Scenario run({mic(1, "m", fourcc("usb "))});
  run.stop_at = 120'000;
  run.request.max_length = 60s;
  auto result = run.go();
  ASSERT_TRUE(result);
  EXPECT_EQ(run.auto_stops, std::vector<std::int64_t>{60'000});
  EXPECT_EQ(result->samples.size(), 60u * 48000);
  int lines = 0;
  for (const auto& r : logs.of("vorbellix_lib")) lines += r.message == "recording stopped itself: Limit";
  EXPECT_EQ(lines, 1);
}

// Events fall at 40, 80 and so on up to 960 ms, 24 in all, as the stop at 1000 ms precedes a 25th.
// A level covers only samples that arrived since the last event: the 13th, at 520 ms, still finds
// the square wave of 490 and 500 ms and reads 1. From 560 ms on there are no new samples, which
// reads as 0.
TEST(CaptureThread, LevelsFollowTheNewSamples) {
  Scenario run({mic(1, "m", fourcc("blue"))});
  run.stop_at = 1000;
  run.signal = [](std::int64_t t) { return t <= 500 ? Signal::Square : Signal::Nothing; };
  auto result = run.go();
  ASSERT_TRUE(result);
  // One event every 40 ms (the first poll at or past 33 ms since the last).
  ASSERT_EQ(run.levels.size(), 24u);
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(run.levels[i], 1.0f) << i;
  for (std::size_t i = 13; i < run.levels.size(); ++i) EXPECT_EQ(run.levels[i], 0.0f) << i;
}

// A piece needs enough audio, speech in it and a pause to cut at. The two rates check that the cut
// depends on time and not on a sample count.
TEST(CaptureThread, CutsAReadAheadPieceAtAPause) {
  struct Row {
    const char* name;
    std::int64_t length_ms;
    std::uint32_t rate;
    std::function<Signal(std::int64_t)> signal;
    std::size_t pieces;
  };
  const auto pause_at_30s = [](std::int64_t t) { return t > 30'000 && t <= 31'500 ? Signal::Silence : Signal::Tone; };
  const Row rows[] = {
      {"20 s: too short for a piece", 20'000, 16000, [](std::int64_t) { return Signal::Tone; }, 0},
      {"40 s with a pause at 30 s", 40'000, 48000, pause_at_30s, 1},
      {"the same at 16 kHz", 40'000, 16000, pause_at_30s, 1},
      {"40 s of silence", 40'000, 16000, [](std::int64_t) { return Signal::Silence; }, 0},
  };
  for (const auto& row : rows) {
    Scenario run({mic(1, "m", fourcc("usb "), row.rate)});
    run.stop_at = row.length_ms;
    run.signal = row.signal;
    run.request.vad_enabled = true;
    auto result = run.go();
    ASSERT_TRUE(result) << row.name;
    ASSERT_EQ(run.pieces.size(), row.pieces) << row.name;
    if (row.pieces == 0) {
      EXPECT_EQ(result->piece_end, 0u) << row.name;
      continue;
    }
    EXPECT_EQ(run.pieces[0].first, 0u);
    // Speech ends at 30 s; the 29 hang-over frames (464 ms) still count as speech.
    const double expected = (30.0 + 29 * 0.016) * row.rate;
    // At 48 kHz the expected length is 30.464 × 48000 = 1462272 samples. The slack is two frames
    // of 16 ms, which is 1536 samples at that rate and 512 at 16 kHz.
    EXPECT_NEAR(static_cast<double>(run.pieces[0].second), expected, 2 * 256 * row.rate / 16000.0) << row.name;
    // The first piece starts at sample 0, so its length is also the position where it ends.
    EXPECT_EQ(result->piece_end, run.pieces[0].second) << row.name;
  }
}

// The timeout runs from the last test that found speech, not from the end of the tone, so the stop
// comes later than 4 s.
TEST(CaptureThread, HandsFreeStopsItselfAfterTheSilenceTimeout) {
  core::log::Capture logs;
  Scenario run({mic(1, "m", fourcc("usb "))});
  run.stop_at = 20'000;
  run.signal = [](std::int64_t t) { return t <= 1000 ? Signal::Tone : Signal::Silence; };
  run.request.silence_timeout = 3000ms;
  auto result = run.go();
  ASSERT_TRUE(result);
  ASSERT_EQ(run.auto_stops.size(), 1u);
  // The last test that heard speech ran at 1.5 s (the hang-over of the tone); the first test 3 s later stops.
  EXPECT_EQ(run.auto_stops[0], 4500);
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "recording stopped itself: Silence"));
}

// The pass gets 2500 × 48 = 120000 samples while the recording goes on to 3 s. A second pass would
// make set_value throw, so the test also depends on it running once.
TEST(CaptureThread, EarlyPassGetsACopyOfTheFirstSeconds) {
  Scenario run({mic(1, "m", fourcc("usb "))});
  std::promise<std::pair<std::size_t, std::uint32_t>> seen;
  auto got = seen.get_future();
  run.request.early_pass_after = 2500ms;
  run.request.early_pass = [&seen](std::vector<float> samples, std::uint32_t rate) { seen.set_value({samples.size(), rate}); };
  auto result = run.go();
  ASSERT_TRUE(result);
  // With no one to keep its thread, the pass has ended when the capture returns.
  ASSERT_EQ(got.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::pair<std::size_t, std::uint32_t>{2500u * 48, 48000u}));
}

// Holding the pass inside its callback shows two things: the result is ready while the pass still
// runs, and destroying the handle waits for the pass to end.
TEST(CaptureThread, TheHandleKeepsTheEarlyPassUntilItIsDropped) {
  Scenario run({mic(1, "m", fourcc("usb "))});
  std::promise<void> entered;
  auto in_pass = entered.get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Freed right after the handle: a pass still running then would write into freed memory.
  auto lengths = std::make_unique<std::vector<std::size_t>>();
  run.request.early_pass_after = 2500ms;
  run.request.early_pass = [&entered, released, seen = lengths.get()](std::vector<float> samples, std::uint32_t) {
    entered.set_value();
    released.wait();
    seen->push_back(samples.size());
  };
  // This test bypasses go(), which would otherwise set the callback.
  run.request.auto_stop = [] {};
  auto thread = capture_thread_entry(std::move(run.request));
  // The recording ends at 3 s while the pass still waits: stopping never waits for it.
  auto result = thread.result.get();
  ASSERT_TRUE(result);
  ASSERT_EQ(in_pass.wait_for(5s), std::future_status::ready) << "the early pass never started";
  // Must come before the handle is dropped: the drop waits for the pass, and the pass waits for
  // this.
  release.set_value();
  { CaptureThread dropped = std::move(thread); }
  EXPECT_EQ(*lengths, std::vector<std::size_t>{2500u * 48});
  lengths.reset();
}

// No clock or sleep is set, so this runs in real time. The Bluetooth transport allows 2 s for the
// first samples, which leaves a slow machine time to deliver them before a reopen.
TEST(CaptureThread, RunsOnItsOwnThreadUntilStopped) {
  auto input = scripted({mic(1, "m", fourcc("blue"))}, 1);
  CaptureRequest request;
  auto report = request.report.get_future();
  auto stop = request.stop;
  request.input = input;
  auto thread = capture_thread_entry(std::move(request));
  ASSERT_EQ(report.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(report.get(), CaptureReport(48000));
  input->latest_stream(1)->deliver(std::vector<float>(480, 0.1f));
  // The flag may be seen before the next regular read, so getting all 480 samples requires a last
  // read of the ring after the stop.
  stop->store(true);
  thread.thread.join();
  auto result = thread.result.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->samples.size(), 480u);
}

// The result reaches a receiver on the side that comes second: named before the result is made,
// it runs on the capture thread the moment it is; named after, at once on the caller's. What
// escaped the thread's body reaches it the same way.
TEST(CaptureThread, TheResultReachesItsReceiverOnTheSideThatComesSecond) {
  struct Row {
    const char* name;
    bool named_first;
    bool escaped;
  };
  const Row rows[] = {
      {"named before the result", true, false},
      {"named after the result", false, false},
      {"an escaped exception, named before", true, true},
      {"an escaped exception, named after", false, true},
  };
  for (const auto& row : rows) {
    CaptureOutcome outcome;
    std::thread::id ran_on;
    std::vector<float> got;
    bool threw = false;
    // Receives a future rather than a value, so an exception from the capture thread is rethrown
    // by get() inside the receiver.
    auto receiver = [&](std::future<CaptureResult> ready) {
      ran_on = std::this_thread::get_id();
      try {
        auto result = ready.get();
        if (result) got = result->samples;
      } catch (const std::runtime_error&) {
        threw = true;
      }
    };
    if (row.named_first) outcome.hand_to(receiver);
    std::thread::id capture_id;
    std::thread capture([&] {
      capture_id = std::this_thread::get_id();
      if (row.escaped) {
        outcome.set_exception(std::make_exception_ptr(std::runtime_error("broken")));
      } else {
        CapturedAudio audio;
        audio.samples = {0.5f, 0.25f};
        outcome.set_value(std::move(audio));
      }
    });
    // The join makes ran_on, got and capture_id readable here without a lock, and ensures that a
    // receiver named late finds the result already set.
    capture.join();
    if (!row.named_first) outcome.hand_to(receiver);
    EXPECT_EQ(ran_on, row.named_first ? capture_id : std::this_thread::get_id()) << row.name;
    EXPECT_EQ(threw, row.escaped) << row.name;
    EXPECT_EQ(got, (row.escaped ? std::vector<float>{} : std::vector<float>{0.5f, 0.25f})) << row.name;
  }
}

// Raising the flag ends a pause in progress (a wait far longer than the test would ever run), and
// a raised flag ends every later pause before it starts.
TEST(CaptureThread, RaisingTheStopFlagEndsThePauseAtOnce) {
  StopFlag flag;
  // wait_for returns whether the flag is raised, so a zero wait simply polls it.
  EXPECT_FALSE(flag.wait_for(0ns));
  std::promise<void> waiting;
  auto waiter = std::async(std::launch::async, [&] {
    waiting.set_value();
    return flag.wait_for(std::chrono::hours(1));
  });
  // This proves only that the waiter has started, not that it already sleeps. Either order gives
  // true, because the flag stays raised.
  waiting.get_future().wait();
  flag.store(true);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(flag.load());
  EXPECT_TRUE(flag.wait_for(std::chrono::hours(1)));
}

}  // namespace
}  // namespace vorbellix::audio
