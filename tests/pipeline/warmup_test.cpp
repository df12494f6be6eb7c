#include "pipeline/internal/warmup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "core/log.hpp"
#include "pipeline/route.hpp"
#include "fake_engine.hpp"

namespace vorbellix::pipeline {
namespace {

using namespace std::chrono_literals;

// A manual clock that tells the test how often it was read, so the test can act once the waiter holds
// the lock and sleeps.
class CountingClock final : public core::Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return inner.now(); }
  // The count rises before the inner clock is read, so await_reads alone does not prove that the
  // read has finished. The test therefore also takes the gate's mutex before it moves the clock.
  std::chrono::steady_clock::time_point steady() const override {
    {
      std::lock_guard<std::mutex> l(m);
      ++reads;
    }
    read.notify_all();
    return inner.steady();
  }
  void await_reads(int n) const {
    std::unique_lock<std::mutex> l(m);
    read.wait(l, [&] { return reads >= n; });
  }
  core::ManualClock inner;
  // Mutable because the clock's overrides are const but still have to count.
  mutable std::mutex m;
  mutable std::condition_variable read;
  mutable int reads = 0;
};

TEST(SpeechModelWait, EndsWhenTheLoadEndsOrAfterTheLimit) {
  struct Row {
    const char* name;
    std::chrono::milliseconds advance;
    bool load_ends;
    bool ready;
    std::string line;
  };
  // The middle row advances 89 s, wakes the waiter with the load still running, then adds 500 ms
  // and ends the load: 89500 ms, just inside the 90 s limit.
  const std::vector<Row> rows = {
      {"the load ends 30 s after the stop", 30s, true, true, "speech model ready after 30000 ms of waiting"},
      {"a wake-up without a change before the limit waits on", 89s, false, true,
       "speech model ready after 89500 ms of waiting"},
      {"still loading after 90 s", 90s, false, false, "speech model still loading after 90s"},
  };
  for (const auto& row : rows) {
    CountingClock clock;
    WarmupGate gate;
    // 1 stands for a load under way; setting it back to 0 ends the load.
    gate.state = 1;
    core::log::Capture logs;
    std::atomic<bool> ready{false};
    std::thread waiter([&] { ready = await_speech_model(gate, clock); });
    clock.await_reads(2);  // T0, then S with the lock held: the waiter lets it go only inside the wait
    {
      // The waiter gives this mutex up only when it sleeps, so the new time and state are in place
      // before it can look again, and the notification cannot be missed.
      std::lock_guard<std::mutex> l(gate.m);
      clock.inner.advance(row.advance);
      if (row.load_ends) gate.state = 0;
    }
    gate.changed.notify_all();
    if (!row.load_ends && row.ready) {
      // Still waiting: end the load half a second later.
      clock.await_reads(3);
      std::lock_guard<std::mutex> l(gate.m);
      clock.inner.advance(500ms);
      gate.state = 0;
    }
    // Needed for the middle row, whose load ended after the first notification. In the others the
    // waiter may already be gone, and the call does nothing.
    gate.changed.notify_all();
    waiter.join();
    EXPECT_EQ(ready.load(), row.ready) << row.name;
    EXPECT_EQ(logs.of("vorbellix_lib").size(), 1u) << row.name;
    EXPECT_TRUE(logs.contains(row.ready ? core::log::Level::Info : core::log::Level::Warn, row.line)) << row.name;
  }
}

TEST(SpeechModelWait, NoLoadMeansNoWait) {
  CountingClock clock;
  WarmupGate gate;
  core::log::Capture logs;
  EXPECT_TRUE(await_speech_model(gate, clock));
  // The manual clock was not moved, so the wait measures 0 ms, yet the line is still logged.
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "speech model ready after 0 ms of waiting"));
}

TEST(ProvisionalLanguage, NeedsASecondOfVoicedSpeech) {
  const audio::VoiceModelFactory voice = testing::loud_is_voiced();
  stt::VoiceModelSlot unused;  // the factory above judges every cut
  settings::Settings settings;
  stt::ModelPlan plan;
  plan.languages = {"de", "en"};
  stt::PlanRouter route(plan);
  struct Row {
    const char* name;
    std::size_t voiced_frames;
    std::uint32_t rate;
    std::optional<std::string> mode_language;
    bool found;
    std::uint32_t voiced_ms;
    std::string language;
  };
  // A frame here is 256 samples, which is 16 ms at 16000 per second. So 62 frames make 992 ms,
  // just under the second that is needed, and 63 make 1008 ms.
  const std::vector<Row> rows = {
      {"62 frames are 992 ms", 62, 16000, std::nullopt, false, 0, ""},
      {"63 frames are 1008 ms", 63, 16000, std::nullopt, true, 1008, "de"},
      {"the mode's language is fixed", 63, 16000, "fr", true, 1008, "fr"},
      {"a rate the resampler refuses", 63, 0, std::nullopt, false, 0, ""},
  };
  for (const auto& row : rows) {
    // Voiced from the first frame to the last: nothing of silence is kept around it.
    const std::vector<float> samples(row.voiced_frames * 256, 0.25f);
    const auto got = provisional_language(route_decision_request(SpeechRoute{plan, {}, {}, {}}, settings, row.mode_language),
                                          route, samples, row.rate, voice, unused);
    ASSERT_EQ(got.has_value(), row.found) << row.name;
    if (!got) continue;
    EXPECT_EQ(got->voiced_ms, row.voiced_ms) << row.name;
    // A language fixed by the mode wins even if the plan does not list it, as "fr" shows.
    EXPECT_EQ(session::primary_language(got->decision), row.language) << row.name;
    EXPECT_EQ(got->warm, (stt::WarmResult{std::nullopt, stt::WarmOutcome::NoEngine})) << row.name;
  }
}

TEST(ProvisionalLanguage, OutcomeTexts) {
  using stt::EngineChoice;
  using stt::WarmOutcome;
  EXPECT_EQ(warm_outcome_text({std::nullopt, WarmOutcome::NoEngine}), "no engine for it");
  // Without an engine to warm, the text leaves out the engine's name even when one was chosen.
  EXPECT_EQ(warm_outcome_text({EngineChoice::Whisper, WarmOutcome::NoEngine}), "no engine for it");
  EXPECT_EQ(warm_outcome_text({EngineChoice::Ultra, WarmOutcome::AlreadyLoaded}), "ultra already loaded");
  EXPECT_EQ(warm_outcome_text({EngineChoice::QwenQ5, WarmOutcome::Loaded}), "qwen-q5 loaded for it");
  EXPECT_EQ(warm_outcome_text({EngineChoice::Whisper, WarmOutcome::Failed}), "whisper failed to load");
}

}  // namespace
}  // namespace vorbellix::pipeline
