// A headless run of the dictation spine: key edges are posted to the worker as the shortcut
// dispatch posts them, the microphone is a scripted device, and the test reads the exact events
// the web front end would get.
#include "pipeline/dictation.hpp"

#include <gtest/gtest.h>

#include <utility>

#include <condition_variable>

#include "app/shell_fixture.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "core/threads.hpp"
#include "fakes/temp_home.hpp"
#include "pipeline/ahead.hpp"
#include "llm/provider.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/events.hpp"
#include "fake_engine.hpp"
#include "pipeline/hover.hpp"
#include "dictionary/observe.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/headless/audio_input.hpp"
#include "platform/headless/output_volume.hpp"
#include "stt/installed_models.hpp"
#include "stt/local/engine_cache.hpp"
#include "stt/registry.hpp"

namespace vorbellix::pipeline {
namespace {

using namespace std::chrono_literals;
using platform::headless::HeadlessOutputVolume;
using platform::headless::ScriptedAudioInput;
using platform::headless::ScriptedDevice;
using Strings = std::vector<std::string>;

// The id start() registers the scripted engine under and SetUp() makes the active provider. A test
// that sets another provider, such as "local.auto", takes the job off this engine.
constexpr std::string_view kEngine = "test.engine";

// Cleared and polled by drain(), set on the main loop by what marker_job posts.
std::atomic<bool> g_marker{false};
// Goes through both queues: first the worker, behind the jobs already posted there, then the main
// loop, behind what those jobs posted. Once the flag is up, both have caught up, provided each
// runs its work in order.
void marker_job(platform::Shell&) {
  (void)post_to_main([] { g_marker = true; });
}

// The stop as the shortcut posts it, the job it hands to the finishing task kept by the test.
std::function<void(DictationJob)> g_finish;
// Has the same signature as the other key edges, so it can stand in an edges() list. That leaves
// no parameter for the finishing callback, which is why it comes from a global that start() sets.
void stop_and_keep(platform::Shell& app) { stop_recording(app, g_finish); }

// The values come back in the expectations: "mic-1" as the device id "coreaudio:mic-1", the name
// and the "bltn" code as "Mic 1 (BuiltIn)" in the log, and 48000 as the sample rate of the job.
ScriptedDevice built_in_mic() {
  ScriptedDevice d;
  d.device = platform::AudioDevice{1, true, std::string("mic-1"), std::string("Mic 1"), platform::fourcc("bltn")};
  d.config = platform::StreamConfig{std::nullopt, 48000, 1, platform::SampleFormat::F32};
  return d;
}

// An input whose streams are built only once the test lets them: a microphone that does not
// answer in time.
class StalledInput final : public platform::AudioInput {
 public:
  // The inner input is shared with the fixture, so a test can still read input_->played() to see
  // when the late stream has started.
  explicit StalledInput(std::shared_ptr<ScriptedAudioInput> inner) : inner_(std::move(inner)) {}
  core::Result<std::vector<platform::AudioDevice>> devices() override { return inner_->devices(); }
  core::Result<std::uint32_t> default_input() override { return inner_->default_input(); }
  core::Result<platform::StreamConfig> default_input_config(std::uint32_t d) override {
    return inner_->default_input_config(d);
  }
  // Blocks the calling thread, not the test, until release(). The predicate also lets a call
  // through at once if release() came first.
  core::Result<std::unique_ptr<platform::InputStream>> build_input_stream(
      std::uint32_t device, const platform::StreamConfig& config, std::shared_ptr<platform::InputCallback> cb) override {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return released_; });
    return inner_->build_input_stream(device, config, std::move(cb));
  }
  bool lid_closed() override { return false; }
  // The flag changes under the mutex, so a builder that has just found it false cannot miss the
  // wake-up before it sleeps.
  void release() {
    std::lock_guard<std::mutex> l(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<ScriptedAudioInput> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Each test edits settings_ and front_ first, then calls start(), then drives the dictation with
// edges() and hold(). Callbacks may come from other threads, so what they record sits behind m_
// and is read back through the helpers.
class Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = core::log::level();
    // Debug level lets the log checks see every message the code writes at that level or above;
    // the former level is put back in TearDown().
    core::log::set_level(core::log::Level::Debug);
    loop_ = &core::MainLoop::init();
    input_->set_devices({built_in_mic()});
    input_->set_default(1);
    settings_.stt.active_provider = std::string(kEngine);
    // With no clean-up provider named, a dictation has none to warm. The clean-ahead test sets one
    // itself.
    settings_.polish.provider.clear();
  }

  void TearDown() override {
    // Lets work that refers to this fixture run while its members still exist. Tests that moved
    // state_ out with std::exchange leave it null and skip this, having torn down their shell
    // themselves.
    if (state_) drain();
    core::log::set_level(level_);
  }

  // A short microphone limit only where the microphone is meant not to answer: elsewhere a loaded
  // machine may take longer than it to start the scripted device.
  void start(std::shared_ptr<platform::AudioInput> input = nullptr,
             std::optional<std::chrono::milliseconds> open_limit = std::nullopt) {
    // The state is built from settings_ at this point, so a test has to change the settings before
    // it calls start().
    state_ = std::make_shared<SharedState>(settings_, clock_);
    ASSERT_TRUE(manage_shared_state(*shell_, state_));
    stt::register_provider(state_->speech, std::string(kEngine), [](const settings::Settings&) {
      return std::make_unique<testing::ScriptedEngine>(std::string(kEngine));
    });
    Services s;
    s.input = input ? input : input_;
    s.output = output_;
    // Returned by value under the lock, so the caller holds its own copy and not a reference into
    // the fixture.
    s.front_app = [this] {
      std::lock_guard<std::mutex> l(m_);
      return front_;
    };
    s.keyboard_language = [] { return std::optional<std::string>("en"); };
    // The look is noted as its enum number, which is why the hover test expects strings such as
    // "bar 2" and "bar 0".
    s.place_bar = [this](platform::Shell&, BarLook look) { note("bar " + std::to_string(std::to_underlying(look))); };
    s.play_cue = [this](audio::feedback::SoundCue cue, const settings::Sounds&) {
      note(std::string("cue ") + std::string(audio::feedback::cue_name(cue)));
    };
    // Captures this fixture, so every start() replaces the callback an earlier test left in the
    // global. The job is moved to the heap and shared, so a test can keep it while jobs_ changes.
    g_finish = [this](DictationJob job) {
      std::lock_guard<std::mutex> l(m_);
      jobs_.push_back(std::make_shared<DictationJob>(std::move(job)));
      cv_.notify_all();
    };
    s.open_limit = open_limit;
    // Publishing comes last, when every service is filled in. Tests that need one more service
    // copy the published set, change the copy and publish it again.
    state_->services.publish(std::move(s));
  }

  // Posts the edges in order and waits until the worker has run them and the main thread has run
  // what they posted.
  void edges(std::initializer_list<Job> jobs) {
    for (Job j : jobs) run_on_dictation_worker(*shell_, j);
    drain();
  }
  // Waits for the worker and the main loop, but not for other threads: a job made by the capture
  // thread needs wait_job(), and readers or engine loading need state_->threads.join().
  void drain() {
    // Must come before the post. Cleared afterwards, it could wipe out a marker that had already
    // run, and the loop below would never end.
    g_marker = false;
    run_on_dictation_worker(*shell_, marker_job);
    while (!g_marker) loop_->iterate(true);
  }
  // Bars and cues share one list and are told apart by their prefix, which bars() and cues()
  // filter on.
  void note(std::string what) {
    std::lock_guard<std::mutex> l(m_);
    main_log_.push_back(std::move(what));
  }
  Strings cues() {
    std::lock_guard<std::mutex> l(m_);
    Strings out;
    for (const auto& s : main_log_)
      if (s.starts_with("cue ")) out.push_back(s);
    return out;
  }
  Strings bars() {
    std::lock_guard<std::mutex> l(m_);
    Strings out;
    for (const auto& s : main_log_)
      if (s.starts_with("bar ")) out.push_back(s);
    return out;
  }
  // Returns the newest job and leaves it in the list. It has no time limit, so call it only where
  // a job is due, and clear jobs_ between rows, or an older job would satisfy it at once.
  std::shared_ptr<DictationJob> wait_job() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return !jobs_.empty(); });
    return jobs_.back();
  }
  // The events the web views got, level meter left out.
  Strings events() {
    // Turns each event into one line to compare. A state payload with state "recording" and
    // mode_name "Default" becomes "state recording (Default)"; an error becomes "error code:
    // message [action]", and a null mode or action is left out.
    Strings out;
    for (const auto& e : shell_->events()) {
      if (e.event == "pipeline://level") continue;
      if (e.event == "pipeline://state") {
        std::string s = "state " + e.payload["state"].get<std::string>();
        if (!e.payload["mode_name"].is_null()) s += " (" + e.payload["mode_name"].get<std::string>() + ")";
        // Checked on each state event the tests read: at this stage no session or mode id is
        // attached.
        EXPECT_EQ(e.payload["session_id"], "");
        EXPECT_TRUE(e.payload["mode_id"].is_null());
        out.push_back(s);
      } else if (e.event == "pipeline://error") {
        std::string s = "error " + e.payload["code"].get<std::string>() + ": " + e.payload["message"].get<std::string>();
        if (!e.payload["action"].is_null()) s += " [" + e.payload["action"].get<std::string>() + "]";
        EXPECT_TRUE(e.payload["session_id"].is_null());
        out.push_back(s);
      } else {
        out.push_back(e.event + " " + e.payload.dump());
      }
    }
    return out;
  }
  PipelineState pipeline() { return read_pipeline_state(state_->dictation.pipeline); }
  // Needs the whole message to match. Use logged_starting() where the text goes on with something
  // that varies.
  bool logged(std::string_view message) {
    for (const auto& r : logs_.records())
      if (r.message == message) return true;
    return false;
  }
  // Returns the first match in full, so a test can look further into the line. Where the same
  // message may already have been logged, clear logs_ first, or the older one is returned.
  std::optional<std::string> logged_starting(std::string_view prefix) {
    for (const auto& r : logs_.records())
      if (r.message.starts_with(prefix)) return r.message;
    return std::nullopt;
  }
  static void install(std::string_view id) { stt::testing::install_model(id); }
  // Holds the key: advances the clock (at most the stall limit of a built-in microphone, so the
  // scripted stream counts as delivering).
  void hold(std::chrono::milliseconds d) { clock_->advance(d); }

  // Declared first so that the temporary home exists before the members below are built and is
  // removed after they are gone.
  vorbellix::testing::TempHome home_;
  core::log::Level level_ = core::log::Level::Info;
  core::log::Capture logs_;
  // Time stands still unless a test advances it, which makes durations exact: a hold of 300 ms
  // gives a recording_ms of 300, and untouched steps take 0 ms.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  core::MainLoop* loop_ = nullptr;
  // Tests with a table put a new shell here for each row. The event list then starts empty, and
  // dropping the old shell also tears down what ran under it.
  std::shared_ptr<platform::headless::HeadlessShell> shell_ = vorbellix::testing::headless_shell();
  std::shared_ptr<ScriptedAudioInput> input_ = std::make_shared<ScriptedAudioInput>();
  std::shared_ptr<HeadlessOutputVolume> output_ = std::make_shared<HeadlessOutputVolume>();
  settings::Settings settings_;
  std::shared_ptr<SharedState> state_;
  std::mutex m_;
  std::condition_variable cv_;
  // Set before start(); the front_app service hands out copies of it.
  front_app::FrontApp front_;
  Strings main_log_;
  std::vector<std::shared_ptr<DictationJob>> jobs_;
};

// Arming opens the microphone and moves the pipeline to Recording, yet no event or cue goes out
// before begin_dictation. A press let go early therefore has nothing to take back on screen.
TEST_F(Dictation, ATapThatNeverStartsOpensAndClosesTheMicrophoneUnseen) {
  start();
  edges({arm_dictation});
  EXPECT_EQ(pipeline(), PipelineState::Recording);
  EXPECT_TRUE(is_armed(*shell_));
  // The press stores the answer of the keyboard_language service together with the front
  // application.
  EXPECT_EQ((*state_->front.front_app.lock())->input_language, "en");
  edges({cancel_recording});
  EXPECT_EQ(events(), Strings{});
  EXPECT_EQ(cues(), Strings{});
  EXPECT_EQ(pipeline(), PipelineState::Idle);
  EXPECT_FALSE(is_armed(*shell_));
  EXPECT_TRUE(logged_starting("armed press let go after "));
}

// The plain path from press to job: arm opens the device, begin makes it visible, and stop goes
// through finalizing to transcribing and hands the recording over.
TEST_F(Dictation, DownStartUpRunsInOrderAndHandsTheJobOver) {
  start();
  edges({arm_dictation, begin_dictation});
  hold(300ms);
  edges({stop_and_keep});
  // The job comes from the capture thread, which edges() does not wait for, so the checks have to
  // wait for it here.
  const auto job = wait_job();
  EXPECT_EQ(events(), (Strings{"hud://hover false", "state recording (Default)", "state finalizing", "state transcribing"}));
  EXPECT_EQ(cues(), (Strings{"cue Start", "cue Stop"}));
  EXPECT_EQ(pipeline(), PipelineState::Transcribing);
  ASSERT_TRUE(job->audio.has_value());
  EXPECT_EQ(job->audio->sample_rate, 48000u);
  EXPECT_EQ(job->recording_ms, 300u);
  EXPECT_EQ(job->device_id, "coreaudio:mic-1");
  // The job carries the cancel counter as it stood; a later cancel raises the shared counter and
  // leaves this copy behind.
  EXPECT_EQ(job->cancel_generation, 0u);
  ASSERT_TRUE(job->engine);
  EXPECT_EQ(job->engine->id(), kEngine);
  // Equal because the clock has not moved since the stop.
  EXPECT_EQ(job->timings.mark, clock_->steady());
  EXPECT_FALSE(job->assistant);
  const auto started = logged_starting("recording started: Mic 1 (BuiltIn); ");
  ASSERT_TRUE(started);
  EXPECT_NE(started->find("device opened in"), std::string::npos) << *started;
  EXPECT_TRUE(logged_starting("dictation confirmed "));
}

// The job is handed on as the capture thread makes the recording: what the microphone sent just
// before the release is all in it, once.
TEST_F(Dictation, TheSamplesSentJustBeforeUpAreAllInTheJob) {
  start();
  edges({arm_dictation, begin_dictation});
  hold(300ms);
  auto* stream = input_->latest_stream(1);
  ASSERT_NE(stream, nullptr);
  // Two blocks of different values, 4800 and 480 samples, must give 5280 in order: the first
  // sample 0.25 and the last 0.5. A lost or doubled block would change the size. Both values are
  // exact in binary, so plain equality holds.
  stream->deliver(std::vector<float>(4800, 0.25f));
  stream->deliver(std::vector<float>(480, 0.5f));
  edges({stop_and_keep});
  const auto job = wait_job();
  ASSERT_TRUE(job->audio.has_value());
  ASSERT_EQ(job->audio->samples.size(), 5280u);
  EXPECT_EQ(job->audio->samples.back(), 0.5f);
  EXPECT_EQ(job->audio->samples.front(), 0.25f);
}

// The limit is inclusive: 299 ms is thrown away and 300 ms is kept.
TEST_F(Dictation, RecordingsUnderTheMinimumAreStrayTaps) {
  struct Row {
    const char* name;
    std::chrono::milliseconds held;
    Strings events;
    bool job;
  };
  const Row rows[] = {
      {"299 ms is discarded", 299ms, {"hud://hover false", "state recording (Default)", "state idle"}, false},
      {"300 ms goes on", 300ms, {"hud://hover false", "state recording (Default)", "state finalizing", "state transcribing"}, true},
  };
  for (const auto& row : rows) {
    // start() needs a shell that takes a new shared state, and events() reads this shell's own
    // list, so each row begins with a fresh one.
    shell_ = vorbellix::testing::headless_shell();
    {
      std::lock_guard<std::mutex> l(m_);
      // Otherwise wait_job() could return at once with the job of an earlier row.
      jobs_.clear();
      main_log_.clear();
    }
    logs_.clear();
    start();
    edges({arm_dictation, begin_dictation});
    hold(row.held);
    edges({stop_and_keep});
    // Waited for only where a job is due; for a discarded tap this would block for good.
    if (row.job) wait_job();
    EXPECT_EQ(events(), row.events) << row.name;
    EXPECT_EQ(logged("stray tap: 299 ms is under the 300 ms minimum, discarded"), !row.job) << row.name;
    // By the time of the stop the start cue has already played, so a stray tap has that one and no
    // stop cue.
    const Strings cues_played = row.job ? Strings{"cue Start", "cue Stop"} : Strings{"cue Start"};
    EXPECT_EQ(cues(), cues_played) << row.name;
    if (!row.job) {
      // Checked for the discarded tap alone. In the other row the test keeps the job and nothing
      // finishes it, so the pipeline stays at Transcribing.
      EXPECT_EQ(pipeline(), PipelineState::Idle) << row.name;
    }
    drain();
  }
}

// A failed open is kept with the press and stays silent until begin_dictation, so a short tap on a
// machine without a microphone shows no error.
TEST_F(Dictation, AMicrophoneThatFailsIsToldAtStartOnly) {
  input_->set_devices({});
  input_->set_default(std::nullopt);
  start();
  edges({arm_dictation});
  EXPECT_EQ(pipeline(), PipelineState::Idle);
  // The press counts as armed although the pipeline is Idle: the begin that follows needs it to
  // find the stored error.
  EXPECT_TRUE(is_armed(*shell_));
  EXPECT_EQ(events(), Strings{});
  const auto reason = logged_starting("the microphone did not open at the press: ");
  ASSERT_TRUE(reason);
  // The reason is cut out of the log line rather than written here, so the test checks that the
  // user sees the same text without fixing its wording.
  const std::string text = reason->substr(std::string_view("the microphone did not open at the press: ").size());
  edges({begin_dictation});
  EXPECT_EQ(events(), (Strings{"hud://hover false", "error audio: " + text + " [Check the microphone in Settings → Sound]",
                               "state idle"}));
  // The error cue takes the place of the start cue.
  EXPECT_EQ(cues(), Strings{"cue Error"});
  EXPECT_EQ(pipeline(), PipelineState::Idle);
  EXPECT_TRUE(logged("error shown to the user [audio]: " + text));
}

TEST_F(Dictation, AMicrophoneThatDoesNotAnswerInTimeIsLetGoWithItsStopFlagUp) {
  auto stalled = std::make_shared<StalledInput>(input_);
  // The worker gives up after 100 ms here, which keeps the test short; the wording of the message
  // does not follow this limit.
  start(stalled, 100ms);
  edges({arm_dictation});
  EXPECT_EQ(pipeline(), PipelineState::Idle);
  EXPECT_TRUE(logged("the microphone did not open at the press: the audio device did not start within 5s"));
  {
    // Copies the armed press out. The guard is a temporary that ends with the statement, so the
    // lock is free again before the next edge runs on the worker.
    auto press = **state_->press.armed.lock();
    ASSERT_TRUE(press);
    EXPECT_EQ(press->open_error, "the audio device did not start within 5s");
  }
  // The device answers late: the let-go capture records nothing and reports nothing.
  stalled->release();
  while (input_->played().empty()) std::this_thread::yield();
  // Posted once played() shows that the late stream did start, so the error must come from the
  // press and not be replaced by the late success.
  edges({begin_dictation});
  EXPECT_EQ(events(), (Strings{"hud://hover false",
                               "error audio: the audio device did not start within 5s [Check the microphone in Settings → Sound]",
                               "state idle"}));
  // Neither a stored capture nor a level event may come from the late stream, or the microphone
  // would seem to be recording after the error.
  EXPECT_FALSE(**state_->press.capture.lock());
  for (const auto& e : shell_->events()) EXPECT_NE(e.event, "pipeline://level");
}

// The cancel does not reach into the job. It raises the shared generation from 0 to 1 while the
// job keeps 0, and that difference marks its result as out of date.
TEST_F(Dictation, CancelWhileTranscribingIsIdleAtOnceAndBumpsTheGeneration) {
  start();
  edges({arm_dictation, begin_dictation});
  hold(300ms);
  edges({stop_and_keep});
  const auto job = wait_job();
  ASSERT_EQ(pipeline(), PipelineState::Transcribing);
  edges({cancel_dictation});
  EXPECT_EQ(pipeline(), PipelineState::Idle);
  EXPECT_EQ(state_->dictation.cancel_generation.load(), 1u);
  EXPECT_EQ(job->cancel_generation, 0u);
  EXPECT_EQ(events().back(), "state idle");
  EXPECT_TRUE(logged("cancelled by the user mid-pipeline; the result will not be injected"));
  // The pipeline is already Idle, so the counter must stay at 1; raising it again would be a
  // change without a dictation to cancel.
  edges({cancel_dictation});
  EXPECT_EQ(state_->dictation.cancel_generation.load(), 1u) << "a cancel while idle changes nothing";
}

// cancel_dictation raises the generation while recording too, and the state goes from recording
// straight to idle, without finalizing or transcribing.
TEST_F(Dictation, CancelWhileRecordingDiscardsTheRecording) {
  start();
  edges({arm_dictation, begin_dictation, cancel_dictation});
  EXPECT_EQ(events(), (Strings{"hud://hover false", "state recording (Default)", "state idle"}));
  EXPECT_EQ(state_->dictation.cancel_generation.load(), 1u);
  EXPECT_TRUE(logged("cancelled by the user while recording"));
  EXPECT_TRUE(logged_starting("recording discarded after "));
}

TEST_F(Dictation, AChosenMicrophoneStaysWarmForTheNextPress) {
  // Naming the device in the settings is what sets this test apart from the ones that use the
  // default input.
  settings_.audio.input_device = "coreaudio:mic-1";
  start();
  edges({arm_dictation, cancel_recording});
  ASSERT_TRUE(**state_->press.warm_stream.lock());
  // logged_starting() returns the first match, and the first press has logged the same kind of
  // line.
  logs_.clear();
  edges({arm_dictation});
  const auto started = logged_starting("recording started: Mic 1 (BuiltIn); ");
  ASSERT_TRUE(started);
  // Zero because the manual clock stands still; the words "warm stream" are what show that the
  // parked stream was used.
  EXPECT_NE(started->find("frontmost 0 ms, warm stream 0 ms"), std::string::npos) << *started;
  EXPECT_FALSE(**state_->press.warm_stream.lock()) << "the next press takes the parked stream";
  EXPECT_EQ(input_->played().size(), 2u) << "one device stream, started twice";
}

// The mute follows begin_dictation, not the arming, so a tap that never starts leaves the sound
// alone.
TEST_F(Dictation, MutedWhileDictatingAndRestoredOnce) {
  settings_.general.mute_while_dictating = true;
  start();
  edges({arm_dictation});
  EXPECT_EQ(output_->changes(), Strings{}) << "arming is silent";
  edges({begin_dictation});
  EXPECT_EQ(output_->changes(), Strings{"mute 73 1"});
  edges({cancel_recording});
  EXPECT_EQ(output_->changes(), (Strings{"mute 73 1", "mute 73 0"}));
  // Called directly, after the cancel has already restored the sound: a second end must not add
  // another change, or it could undo one made in between.
  end_dictation(*shell_);
  EXPECT_EQ(output_->changes(), (Strings{"mute 73 1", "mute 73 0"}));
}

// The check is made at the press. As arming is refused, the begin and the stop that follow find no
// armed press and do nothing, and the microphone is not started at all.
TEST_F(Dictation, ASuppressedApplicationIgnoresThePress) {
  settings_.general.suppressed_apps = {"com.example.blocked"};
  front_.bundle_id = "com.example.blocked";
  start();
  edges({arm_dictation, begin_dictation, stop_and_keep});
  EXPECT_EQ(events(), Strings{});
  EXPECT_EQ(cues(), Strings{});
  EXPECT_EQ(pipeline(), PipelineState::Idle);
  EXPECT_FALSE(is_armed(*shell_));
  EXPECT_EQ(input_->played(), std::vector<int>{});
  EXPECT_TRUE(logged("dictation suppressed in com.example.blocked"));
}

// The busy state is written by hand, so no real job is needed behind it.
TEST_F(Dictation, APressWhileBusyIsIgnored) {
  start();
  **state_->dictation.pipeline.lock() = PipelineState::Transcribing;
  // Raised beforehand to show that an ignored press clears it; left up, it would describe a
  // dictation that never started.
  state_->press.hands_free = true;
  edges({arm_dictation, begin_dictation});
  EXPECT_EQ(events(), Strings{});
  EXPECT_FALSE(state_->press.hands_free.load());
  EXPECT_EQ(pipeline(), PipelineState::Transcribing);
  EXPECT_TRUE(logged("press ignored: pipeline is Transcribing"));
}

// Each call raises hover_generation, and a delayed restore acts only if its number is still the
// newest. First row: leaving is 1, coming back is 2 and shows bar 2, leaving again is 3 and
// restores bar 0; the restore of call 1 adds nothing. In the second row begin_dictation makes the
// third call, so bar 1 comes from the start and again from the restore.
TEST_F(Dictation, HoverRestoresOnlyForTheNewestCall) {
  struct Row {
    const char* name;
    bool dictate;  // a dictation starts after the pointer came back
    Strings bars;
    Strings events;
  };
  const Row rows[] = {
      {"pointer leaves, comes back, leaves: one restore, idle look", false, {"bar 2", "bar 0"},
       {"hud://hover false", "hud://hover true", "hud://hover false"}},
      {"superseded by a newer dictation: its restore shows the running look", true, {"bar 2", "bar 1", "bar 1"},
       {"hud://hover false", "hud://hover true", "hud://hover false", "state recording (Default)"}},
  };
  for (const auto& row : rows) {
    shell_ = vorbellix::testing::headless_shell();
    {
      std::lock_guard<std::mutex> l(m_);
      main_log_.clear();
    }
    // A new state for each row, so the generation counts from 0 and both rows can expect 3.
    start();
    start_hover_watch(*shell_, false);
    start_hover_watch(*shell_, true);  // back within 320 ms: the first restore must do nothing
    if (row.dictate) {
      edges({arm_dictation, begin_dictation});
    } else {
      start_hover_watch(*shell_, false);
    }
    // The newest call's restore is the last bar record; wait for it.
    while (bars().size() < row.bars.size()) loop_->iterate(true);
    EXPECT_EQ(bars(), row.bars) << row.name;
    EXPECT_EQ(events(), row.events) << row.name;
    // Three in both rows, which shows that the start of a dictation goes through the same counter
    // as the pointer.
    EXPECT_EQ(state_->bar.hover_generation.load(), 3u) << row.name;
    drain();
  }
}

// While a card is open the wish and the new generation are stored, but no event is sent and the
// bar is not moved.
TEST_F(Dictation, HoverWithACardOpenOnlyRecords) {
  start();
  state_->bar.card_open = true;
  start_hover_watch(*shell_, true);
  // Gives a bar posted by mistake the chance to run, so that the empty lists below mean something.
  drain();
  EXPECT_TRUE(state_->bar.hover_wanted.load());
  EXPECT_EQ(state_->bar.hover_generation.load(), 1u);
  EXPECT_EQ(events(), Strings{});
  EXPECT_EQ(bars(), Strings{});
}

// Work that reaches the shell later (the bar posted to the main thread, a cue) does nothing once
// the shell went, even while something else keeps the state.
TEST_F(Dictation, WorkPostedForTheShellDoesNothingOnceItWent) {
  // The posts are lambdas without captures, so they fit a plain function pointer and reach the
  // state through the shell they are given.
  struct Row {
    const char* name;
    void (*post)(platform::Shell&);
  };
  const Row rows[] = {
      {"the bar placed", [](platform::Shell& app) { refresh_bar(app, BarLook::Active); }},
      {"the bar hidden while a suppressed application is in front",
       [](platform::Shell& app) {
         // Set first so that refresh_bar() meets a suppressed application in front.
         shared_state(app).front.suppressed_front.store(true);
         refresh_bar(app, BarLook::Plain);
       }},
      {"a cue", [](platform::Shell& app) { play_cue(app, audio::feedback::SoundCue::Error, settings::Sounds{}); }},
  };
  for (const auto& row : rows) {
    shell_ = vorbellix::testing::headless_shell();
    start();
    row.post(*shell_);
    // Keeps the state alive past its shell. If it died here, the work could be idle for lack of a
    // state, and the test would prove nothing about the shell.
    const auto held = std::exchange(state_, nullptr);
    // Drops the old shell while the posted work is still waiting, as the main loop has not been
    // run since.
    shell_ = vorbellix::testing::headless_shell();
    bool ran = false;
    // Queued behind the work under test, so once it has run, that work has had its turn. A plain
    // bool is enough because the loop runs on this thread. drain() is not used, as the new shell
    // has no shared state.
    ASSERT_TRUE(post_to_main([&] { ran = true; }));
    while (!ran) loop_->iterate(true);
    EXPECT_EQ(bars(), Strings{}) << row.name;
    EXPECT_EQ(cues(), Strings{}) << row.name;
  }
}

// The shell's teardown stops what the dictation runs on its own threads, whoever keeps the state:
// the recording, the threads, the restore that waits and any asked for later.
TEST_F(Dictation, TheShellsTeardownStopsTheDictationsThreadsAndTimers) {
  start();
  edges({arm_dictation, begin_dictation});
  ASSERT_EQ(pipeline(), PipelineState::Recording);
  ASSERT_TRUE(**state_->press.capture.lock());
  std::atomic<bool> thread_ended{false};
  // Sleeps for an hour unless it is asked to stop, so the flag can only be up in time if the
  // teardown both asked for the stop and waited for the thread.
  state_->threads.start({}, [&thread_ended](std::stop_token stop) {
    (void)core::threads::sleep_for(stop, std::chrono::hours(1));
    thread_ended = true;
  });
  auto waiting = std::make_shared<int>(0);
  std::weak_ptr<int> waiting_seen = waiting;
  // The closure owns the sole strong reference, so waiting_seen expires exactly when the closure
  // is destroyed. With an hour to go it cannot have run, so expiry means it was dropped.
  state_->hover_restore.after(std::chrono::hours(1), [waiting = std::move(waiting)] {});

  // Held on purpose: whatever stops below is then stopped by the shell going and not by the
  // destructor of the state.
  const auto held = std::exchange(state_, nullptr);
  shell_ = vorbellix::testing::headless_shell();
  EXPECT_FALSE(**held->press.capture.lock()) << "the recording is let go";
  EXPECT_TRUE(thread_ended.load()) << "the threads are joined";
  EXPECT_TRUE(waiting_seen.expired()) << "the waiting restore is dropped";
  auto later = std::make_shared<int>(0);
  std::weak_ptr<int> later_seen = later;
  // A zero delay would be due at once. The reference must be gone as soon as the call returns,
  // which shows that the closure was not kept.
  held->hover_restore.after(0ms, [later = std::move(later)] {});
  EXPECT_TRUE(later_seen.expired()) << "a later restore is refused";
}

// The press picks the expected language from the mode if it names one, otherwise from the
// keyboard: "en" in the first row, "fr" in the third although the list holds only de and en. The
// log line appears only when the engine was loaded by this press.
TEST_F(Dictation, KeyDownPreparesTheEngineTheRouteExpects) {
  install("parakeet-ultra");
  struct Row {
    const char* name;
    std::string provider;
    std::optional<std::string> mode_language;
    bool loads;
    Strings calls;
    std::optional<std::string> line;
  };
  const Row rows[] = {
      {"the keyboard's language, loaded now", "local.auto", {}, true, {"primary de,en", "warm en"},
       "key-down: en expected, ultra loaded for it"},
      {"already loaded: nothing logged", "local.auto", {}, false, {"primary de,en", "warm en"}, {}},
      {"the mode's language", "local.auto", "fr", true, {"primary de,en", "warm fr"},
       "key-down: fr expected, ultra loaded for it"},
      {"another provider prepares nothing", std::string(kEngine), {}, true, {}, {}},
  };
  for (const auto& row : rows) {
    shell_ = vorbellix::testing::headless_shell();
    logs_.clear();
    settings_.stt.active_provider = row.provider;
    settings_.stt.languages = {"de", "en"};
    settings_.modes.back().language = row.mode_language;
    start();
    Strings calls;
    std::mutex calls_m;
    {
      // Works on a copy of the published services, so the microphone, bar and cue hooks from
      // start() stay in place.
      Services changed = *state_->services.get();
      changed.keep_primary_engine = [&](const stt::ModelPlan& plan) {
        std::lock_guard<std::mutex> l(calls_m);
        calls.push_back("primary " + plan.languages.at(0) + "," + plan.languages.at(1));
        return std::optional<stt::PrimaryEngine>{};
      };
      // The outcome is scripted: the row decides whether the engine counts as newly loaded, so the
      // rows do not depend on each other.
      changed.warm_language_engine = [&, loads = row.loads](const stt::ModelPlan&, std::string_view language) {
        std::lock_guard<std::mutex> l(calls_m);
        calls.push_back("warm " + std::string(language));
        return stt::WarmResult{stt::EngineChoice::Ultra,
                               loads ? stt::WarmOutcome::Loaded : stt::WarmOutcome::AlreadyLoaded};
      };
      state_->services.publish(std::move(changed));
    }
    edges({arm_dictation});
    // The engine is prepared on a thread of the state. The join makes the list complete and lets
    // it be read below without its lock.
    state_->threads.join();
    EXPECT_EQ(calls, row.calls) << row.name;
    EXPECT_EQ(logged_starting("key-down: "), row.line) << row.name;
    edges({cancel_recording});
    drain();
  }
}

// With "local.auto" the job carries a route instead of an engine, so the choice of engine is left
// to the finishing task.
TEST_F(Dictation, TheAutomaticProviderHandsTheRouteToTheFinishingTask) {
  install("parakeet-ultra");
  settings_.stt.active_provider = "local.auto";
  settings_.stt.languages = {"de"};
  start();
  (*state_->front.front_app.lock())->input_language = "de";
  **state_->dictation.confident_language.lock() = "de";
  state_->dictation.warmup.state = 1;
  edges({arm_dictation, begin_dictation});
  hold(300ms);
  edges({stop_and_keep});
  const auto job = wait_job();
  ASSERT_TRUE(job->route);
  EXPECT_FALSE(job->engine);
  EXPECT_EQ(job->route->languages(), Strings{"de"});
  EXPECT_EQ(job->route->previous_language, "de");
  // The front application was given "de" before the press, so "en" shows that arming asked for the
  // keyboard language again.
  EXPECT_EQ(job->route->keyboard_language, "en") << "the keyboard language noted at this press";
  EXPECT_EQ(events(), (Strings{"hud://hover false", "state recording (Default)", "state finalizing", "state transcribing",
                               "pipeline://preparing true"}));
  {
    // Changed under the warm-up's own mutex, so a thread about to wait on the condition cannot
    // miss the notification that follows.
    std::lock_guard<std::mutex> l(state_->dictation.warmup.m);
    state_->dictation.warmup.state = 0;
  }
  state_->dictation.warmup.changed.notify_all();
  // The closing event comes from one of these threads, so the join has to come before it is read,
  // and after the state change that the thread waits for.
  state_->threads.join();
  EXPECT_EQ(events().back(), "pipeline://preparing false");
}

TEST_F(Dictation, StartEndsThePreviousEditWatchAndStartsTheReaders) {
  struct Row {
    const char* name;
    std::string bundle;
    bool ide;
    Strings read;
  };
  const Row rows[] = {
      {"a browser reads its page address", "com.google.Chrome", true, {"page", "asked com.google.Chrome"}},
      {"a code editor reads its context", "com.microsoft.VSCode", true, {"asked com.microsoft.VSCode", "editor"}},
      {"the editor settings off", "com.microsoft.VSCode", false, {}},
      {"another application", "com.example.notes", true, {"asked com.example.notes"}},
  };
  for (const auto& row : rows) {
    shell_ = vorbellix::testing::headless_shell();
    settings_.injection.ide_variables = row.ide;
    // Kept off in all rows, so ide_variables alone decides whether the editor is asked.
    settings_.injection.ide_file_tagging = false;
    front_.bundle_id = row.bundle;
    start();
    Strings read;
    std::mutex read_m;
    const auto note_read = [&](std::string what) {
      std::lock_guard<std::mutex> l(read_m);
      read.push_back(std::move(what));
    };
    // Plays the edit watch of an earlier dictation: the state gets the sending end and the test
    // keeps the receiver to see how the watch is ended.
    auto [sender, receiver] = dictionary::observe::stop_channel();
    **state_->dictation.edit_watch_stop.lock() = std::move(sender);
    {
      Services changed = *state_->services.get();
      changed.read_page_address = [&] { note_read("page"); };
      // An empty function means that there is no reader for this application. The question and the
      // reading are noted apart, so a browser shows "asked" without "editor".
      changed.editor_reader = [&](const std::string& bundle) -> std::function<void(std::stop_token)> {
        note_read("asked " + bundle);
        if (bundle != "com.microsoft.VSCode") return {};
        return [&](std::stop_token) { note_read("editor"); };
      };
      state_->services.publish(std::move(changed));
    }
    edges({arm_dictation, begin_dictation});
    state_->threads.join();
    // The readers run on their own threads, so the order of the notes is not fixed; both lists are
    // sorted before they are compared.
    std::sort(read.begin(), read.end());
    Strings expected = row.read;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(read, expected) << row.name;
    EXPECT_FALSE(**state_->dictation.edit_watch_stop.lock()) << row.name;
    using Signal = dictionary::observe::StopReceiver::Signal;
    // The wait is zero because both signals must already be there: first the message, then the
    // closed channel once the sender is gone. The order matters, as a channel that was just closed
    // would skip the last look.
    EXPECT_EQ(receiver.wait_for(std::chrono::milliseconds(0)), Signal::Message) << row.name << ": one last look";
    EXPECT_EQ(receiver.wait_for(std::chrono::milliseconds(0)), Signal::Closed) << row.name << ": then the watch ends";
    edges({cancel_recording});
  }
}

// A provider that notes each read-ahead request it is sent.
class NotingProvider final : public llm::LlmProvider {
 public:
  // Kept apart from the provider because the factory makes a new provider on each call; the shared
  // log outlives them and collects all their calls.
  struct Log {
    std::mutex m;
    std::condition_variable cv;
    Strings calls;
  };
  NotingProvider(std::string id, std::shared_ptr<Log> log) : id_(std::move(id)), log_(std::move(log)) {}
  std::string_view id() const override { return id_; }
  std::string display_name() const override { return id_; }
  bool requires_api_key() const override { return false; }
  llm::LlmResult<std::vector<llm::ModelInfo>> list_models() const override { return std::vector<llm::ModelInfo>{}; }
  // A read-ahead request has the real system prompt but an empty transcript, and asks for a single
  // token: the model is to take in the prompt, and the answer does not matter.
  llm::LlmResult<std::string> complete(const llm::CompletionRequest& request) const override {
    EXPECT_FALSE(request.system.empty());
    EXPECT_EQ(request.user, "<transcript>\n\n</transcript>");
    EXPECT_EQ(request.max_tokens, 1u);
    std::lock_guard<std::mutex> l(log_->m);
    log_->calls.push_back("prompt " + id_ + " " + request.model);
    log_->cv.notify_all();
    return std::string();
  }

 private:
  std::string id_;
  std::shared_ptr<Log> log_;
};

// Two choices are made at the start: whether the provider reads the prompt ahead, and whether the
// text is cleaned while the user speaks. Assistant and command-mode dictations keep the first and
// drop the second.
TEST_F(Dictation, StartWarmsTheCleanUpAndStartsTheCleanAhead) {
  install("gemma-4-e4b-it");
  struct Row {
    const char* name;
    std::string provider;
    bool assistant;
    bool command_text;
    std::optional<std::string> prompt;
    std::optional<std::string> ahead;
  };
  const Row rows[] = {
      {"a downloaded local model: prompt read ahead and clean-ahead", "local.llama", false, false,
       "prompt local.llama gemma-4-e4b-it", "clean"},
      {"the hosted service: nothing", "vorbellix.api", false, false, std::nullopt, std::nullopt},
      {"Ollama: prompt read ahead and clean-ahead", "ollama", false, false, "prompt ollama gemma-4-e4b-it", "clean"},
      {"an assistant dictation is not cleaned ahead", "local.llama", true, false, "prompt local.llama gemma-4-e4b-it",
       std::nullopt},
      {"command-mode text is not cleaned ahead", "local.llama", false, true, "prompt local.llama gemma-4-e4b-it",
       std::nullopt},
  };
  for (const auto& row : rows) {
    shell_ = vorbellix::testing::headless_shell();
    settings_.polish.enabled = true;
    settings_.polish.provider = row.provider;
    settings_.polish.model = "gemma-4-e4b-it";
    start();
    auto log = std::make_shared<NotingProvider::Log>();
    {
      // Has to be published before the first edge, so that the press and the start both find the
      // noting provider.
      Services changed = *state_->services.get();
      changed.models.provider = [log](std::string_view id) -> llm::ProviderPtr {
        return std::make_unique<NotingProvider>(std::string(id), log);
      };
      // Reports each model as ready, so the rows differ by provider and kind of dictation alone.
      changed.models.ready = [](std::string_view) { return true; };
      state_->services.publish(std::move(changed));
    }
    edges({arm_dictation});
    // Command mode sets its target after arming.
    if (row.command_text) **state_->dictation.command_target.lock() = CommandTarget{"text", true};
    if (row.assistant) {
      edges({start_assistant});
    } else {
      edges({begin_dictation});
    }
    std::shared_ptr<AheadTask> ahead;
    // Copies the shared pointer and frees the lock at the end of the if, so the cancel further
    // down can take it on the worker.
    if (auto g = state_->press.ahead_task.lock()) ahead = **g;
    EXPECT_EQ(ahead ? std::optional<std::string>(ahead->result().transform_id) : std::nullopt, row.ahead) << row.name;
    if (row.prompt) {
      // The read-ahead call runs on the task runtime.
      std::unique_lock<std::mutex> l(log->m);
      // The call comes from another thread at a time of its own, so the test waits for it; rows
      // that expect none must not get here, or they would wait for good.
      log->cv.wait(l, [&] { return !log->calls.empty(); });
      EXPECT_EQ(log->calls, Strings{*row.prompt}) << row.name;
    }
    // Ends the recording before the last check and before the next row replaces the shell.
    edges({cancel_recording});
    if (!row.prompt) {
      std::lock_guard<std::mutex> l(log->m);
      EXPECT_EQ(log->calls, Strings{}) << row.name << ": the choice not to read ahead is made at Start";
    }
  }
}

}  // namespace
}  // namespace vorbellix::pipeline
