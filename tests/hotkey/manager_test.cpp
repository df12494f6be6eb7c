/*
 * Drives the hotkey service through its manager functions, with a scripted key tap in place of the
 * keyboard and a recording sink in place of the application. A command goes over a channel to the
 * service's thread, and a bind or unbind call waits for the answer, so the grabs given to the tap
 * can be checked as soon as it returns. What a key event starts shows up later, on the sink, and
 * has to be waited for. Other tests build a service on a bare channel or hold the tap's open back,
 * to reach the paths where the thread is gone, silent or late.
 */
#include "hotkey/manager.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/log.hpp"
#include "hotkey/recording_sink.hpp"
#include "platform/headless/scripted_key_tap.hpp"

namespace vorbellix::hotkey {
namespace {

using namespace std::chrono_literals;
using Kind = HotkeyAction::Kind;
namespace fl = platform::tap_flag;

struct Running {
  core::threads::Workers workers;  // outlives the service
  std::shared_ptr<platform::headless::ScriptedKeyTap> source = std::make_shared<platform::headless::ScriptedKeyTap>();
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<HotkeyService> service;

  // A failed start leaves service null and only records a failure, since EXPECT does not leave the
  // constructor. Tests therefore assert r.service before they use it.
  Running() {
    auto started = start_service(ServiceOptions{source, sink, 120ms, std::make_shared<core::SystemClock>()}, 5000ms, workers);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) service = *started;
  }
};

TEST(HotkeyService, BindAndUnbindOutcomes) {
  struct Row {
    const char* name;
    std::string combo;  // empty: unbind
    std::optional<std::string> error;
    std::vector<platform::TapGrab> grabs;
  };
  // The expected text for cmd+a+b takes its tail from the parser, so the row pins the prefix and
  // the combo as typed, not the parser's wording.
  const std::vector<Row> rows = {
      {"three spaces unbind", "   ", std::nullopt, {}},
      {"a second key does not parse", "cmd+a+b",
       "could not bind cmd+a+b: " + keyhook::parse_hotkey("cmd+a+b").error().message(), {}},
      {"an unknown key", "cmd+foo", "could not bind cmd+foo: Unknown key: foo", {}},
      {"spaces around the combo are kept in the text, not the hotkey", " Cmd+Shift+K ", std::nullopt,
       {{fl::kShift | fl::kCommand, 40}}},
      {"unbinding an action without a binding", "", std::nullopt, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core::log::Capture cap;
    Running r;
    ASSERT_TRUE(r.service);
    // Three spaces are not an empty string, so that row goes to bind, which has to treat a blank
    // combo as an unbinding and leave no grabs.
    auto result = row.combo.empty() ? manager::unbind(*r.service, Kind::Scratchpad)
                                    : manager::bind(*r.service, Kind::Scratchpad, row.combo);
    if (row.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *row.error);
      EXPECT_EQ(r.source->grab_updates(), 0u) << "nothing was sent";
    } else {
      EXPECT_TRUE(result) << result.error().message();
      EXPECT_EQ(r.source->grabs(), row.grabs);
    }
    if (row.combo == " Cmd+Shift+K ") {
      EXPECT_TRUE(cap.contains(core::log::Level::Info, "Scratchpad hotkey bound to Shift+Super+K"));
    }
  }
}

TEST(HotkeyService, BindingTheSameActionTwiceReplacesTheFirstCombo) {
  Running r;
  ASSERT_TRUE(r.service);
  ASSERT_TRUE(manager::bind(*r.service, Kind::PasteLast, "f5"));
  ASSERT_TRUE(manager::bind(*r.service, Kind::PasteLast, "f6"));
  // Had f5 been kept, two grabs would be listed; f6 alone remains, with no modifier flags and key
  // code 97.
  EXPECT_EQ(r.source->grabs(), (std::vector<platform::TapGrab>{{0, 97}}));
}

TEST(HotkeyService, AThreadThatIsGoneOrSilentIsNotRunning) {
  // A channel whose receiver is gone: the send fails at once.
  HotkeyService gone(make_channel<HotkeyCommand>().first);
  // The channel pair was a temporary, so its receiver died at the end of the statement above while
  // the service kept the sender.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(manager::bind(gone, Kind::PasteLast, "f5").error(), HotkeyServiceError::not_running());
  EXPECT_EQ(manager::unbind(gone, Kind::PasteLast).error(), HotkeyServiceError::not_running());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_EQ(HotkeyServiceError::not_running().message(), "the keyboard tap is not running");

  // A receiver that never answers: the wait ends at the limit and the command stays queued.
  auto [tx, rx] = make_channel<HotkeyCommand>();
  HotkeyService silent(std::move(tx));
  EXPECT_EQ(manager::bind(silent, Kind::PasteLast, "f5", 20ms).error(), HotkeyServiceError::not_running());
  EXPECT_EQ(manager::unbind(silent, Kind::PasteLast, 20ms).error(), HotkeyServiceError::not_running());
  // The bind that timed out was sent first, so it is at the head of the queue. Giving up the wait
  // does not take a command back.
  auto queued = rx.try_recv();
  ASSERT_TRUE(queued);
  EXPECT_TRUE(std::holds_alternative<BindCommand>(*queued));
}

TEST(HotkeyService, StartFailuresCarryTheTapsText) {
  struct Row {
    const char* name;
    platform::headless::ScriptedKeyTap::Options options;
    std::string error;
  };
  // Options holds whether the tap is trusted and the error its open gives. The first row has no
  // open error, so its failure comes from trust alone; the second row's open error comes back
  // behind a prefix.
  const std::vector<Row> rows = {
      {"untrusted", {false, std::nullopt},
       "Accessibility permission not granted. Please turn on assistive technologies in Settings > "
       "Accessibility"},
      {"no display", {true, "no X display (DISPLAY is not set); global shortcuts need an X11 session"},
       "Failed to create event tap: no X display (DISPLAY is not set); global shortcuts need an X11 session"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto source = std::make_shared<platform::headless::ScriptedKeyTap>(row.options);
    core::threads::Workers workers;
    auto started = start_service(ServiceOptions{source, std::make_shared<testing::RecordingSink>(), 120ms, std::make_shared<core::SystemClock>()},
                                 5000ms, workers);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), row.error);
    EXPECT_EQ(HotkeyServiceError::start_failed(started.error()).message(),
              "could not start the keyboard tap: " + row.error);
  }
}

// A source whose open waits until the test lets it go.
class HeldOpenTap final : public platform::KeyTapSource {
 public:
  explicit HeldOpenTap(std::shared_future<void> released) : released_(std::move(released)) {}
  bool trusted() override { return true; }
  std::expected<void, std::string> open() override {
    // Holds the starting thread here, so start_service can come back only through its time limit.
    released_.wait();
    return inner_.open();
  }
  void run(platform::TapHandler& handler) override { inner_.run(handler); }
  void stop() override { inner_.stop(); }
  std::uint64_t session_flags() override { return inner_.session_flags(); }
  void set_grabs(std::vector<platform::TapGrab> grabs) override { inner_.set_grabs(std::move(grabs)); }

 private:
  std::shared_future<void> released_;
  platform::headless::ScriptedKeyTap inner_;
};

TEST(HotkeyService, AStartPastTheLimitEndsOnTheKeeperOnceItsTapOpens) {
  std::promise<void> release;
  auto source = std::make_shared<HeldOpenTap>(release.get_future().share());
  auto sink = std::make_shared<testing::RecordingSink>();
  core::threads::Workers keeper;
  // The open cannot finish before the limit: it waits for the release below.
  auto started = start_service(ServiceOptions{source, sink, 120ms, std::make_shared<core::SystemClock>()}, 20ms, keeper);
  ASSERT_FALSE(started);
  // The message gives whole seconds, so a limit of 20 ms reads as 0s.
  EXPECT_EQ(started.error(), "the tap did not start within 0s");
  EXPECT_EQ(keeper.size(), 1u) << "the starting thread is kept, not let go";
  // The release must come before the join: the kept thread is blocked in open(), and joining it
  // first would never return.
  release.set_value();
  keeper.join();
  // The late thread found its commands gone, stopped its tap and let go of the source and the sink.
  EXPECT_EQ(source.use_count(), 1);
  EXPECT_EQ(sink.use_count(), 1);
  EXPECT_TRUE(sink->calls().empty());
}

TEST(HotkeyService, AKeyEventReachesTheDictationWorker) {
  Running r;
  ASSERT_TRUE(r.service);
  ASSERT_TRUE(manager::bind(*r.service, Kind::PushToTalk, "alt+space"));
  const platform::RawTapEvent press{platform::tap_event::kKeyDown, fl::kAlternate, 49, 0};
  // The release carries no Alt flag, as when Alt came up first. It still ends the dictation, but
  // unlike the press it is not swallowed.
  const platform::RawTapEvent release{platform::tap_event::kKeyUp, 0, 49, 0};
  EXPECT_EQ(r.source->deliver(press), true);
  EXPECT_EQ(r.source->deliver(release), false);
  EXPECT_EQ(r.sink->wait_for(2), (std::vector<std::string>{"post begin_dictation", "post stop_dictation"}));
  // Paused shortcuts swallow nothing and start nothing.
  ASSERT_TRUE(manager::set_paused(*r.service, true));
  ASSERT_TRUE(manager::unbind(*r.service, Kind::Notetaker));  // the pause has been applied once this answers
  EXPECT_EQ(r.source->deliver(press), false);
  EXPECT_EQ(r.sink->calls().size(), 2u);
}

}  // namespace
}  // namespace vorbellix::hotkey
