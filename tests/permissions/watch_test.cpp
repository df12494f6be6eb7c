/*
 * Runs the permission watch against a fake probe and a fake hotkey listener, with a headless shell
 * recording the events sent to the pages. While the listener is not in service, a pass that finds
 * accessibility granted posts a job that starts it, and a successful start sends the states. Once
 * it is in service, each pass sends the states directly. The tests run posted jobs by hand, which
 * separates what a pass does from what waits for the main thread.
 */
#include "permissions/watch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/shell_fixture.hpp"
#include "core/log.hpp"

namespace vorbellix::permissions {
namespace {

struct Probe final : PermissionProbe {
  bool trusted = false;
  bool microphone = true;
  bool accessibility_trusted() override { return trusted; }
  void prompt_accessibility_trust() override {}
  bool microphone_granted() override { return microphone; }
};

// A start with starts_ok false leaves running false, so the next pass still finds the listener out
// of service.
struct Listener final : HotkeyListener {
  bool running = false;
  bool starts_ok = true;
  int starts = 0;
  bool in_service() override { return running; }
  bool start() override {
    ++starts;
    running = starts_ok;
    return running;
  }
};

class Watcher : public ::testing::Test {
 protected:
  std::vector<core::json::Json> permission_events() {
    std::vector<core::json::Json> out;
    for (const auto& e : shell_->events())
      if (e.event == kChangedEvent) out.push_back(e.payload);
    return out;
  }
  // Jobs handed to the main thread, run when the test says so.
  std::vector<std::function<void()>> posted_;
  // Nothing runs on posting; a test that never calls the stored jobs sees just what the pass
  // itself did.
  PostToMain post_ = [this](std::function<void()> job) { posted_.push_back(std::move(job)); };
  std::shared_ptr<platform::headless::HeadlessShell> shell_ = vorbellix::testing::headless_shell();
  Probe probe_;
  Listener listener_;
};

TEST_F(Watcher, AGrantGivenLaterStartsTheListenerOnTheNextPass) {
  watch_permissions_pass(*shell_, listener_, probe_, post_);
  EXPECT_TRUE(posted_.empty()) << "no grant: nothing to do";
  EXPECT_TRUE(permission_events().empty());

  probe_.trusted = true;
  // Capturing begins before the pass and its job, so that the line logged on the grant is caught.
  core::log::Capture cap;
  watch_permissions_pass(*shell_, listener_, probe_, post_);
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(listener_.starts, 0) << "the start waits for the main thread";
  posted_[0]();
  EXPECT_EQ(listener_.starts, 1);
  EXPECT_TRUE(cap.contains(core::log::Level::Info, "accessibility granted; dictation hotkey is live"));
  const core::json::Json granted = {{"microphone", true}, {"accessibility", true}, {"input_monitoring", false}};
  EXPECT_EQ(permission_events(), std::vector<core::json::Json>{granted});
  EXPECT_EQ(shell_->events().back().text, R"({"microphone":true,"accessibility":true,"input_monitoring":false})")
      << "the pages get the members in their order";
}

TEST_F(Watcher, AFailedStartIsRetriedOnEveryPass) {
  probe_.trusted = true;
  listener_.starts_ok = false;
  for (int i = 0; i < 3; ++i) {
    watch_permissions_pass(*shell_, listener_, probe_, post_);
    posted_.back()();
  }
  // One attempt for each of the three passes: a failed start neither stops the retries nor sends
  // an event.
  EXPECT_EQ(listener_.starts, 3);
  EXPECT_TRUE(permission_events().empty());
}

TEST_F(Watcher, InServiceTheStatesGoOutEverySecond) {
  listener_.running = true;
  probe_.trusted = true;
  std::vector<std::chrono::milliseconds> sleeps;
  int passes = 0;
  // The sleep comes before each pass, and its false result ends the loop. The first two calls
  // return true and the third false, which gives three sleeps but two passes. The microphone is
  // switched off in the second call, so the second event is the first to show it.
  watch_permissions(*shell_, listener_, probe_, post_, [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    if (passes == 1) probe_.microphone = false;
    return passes++ < 2;
  });
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(1),
                                                             std::chrono::seconds(1)}));
  const auto events = permission_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["microphone"], true);
  EXPECT_EQ(events[1]["microphone"], false);
  EXPECT_EQ(permissions_json(PermissionState{true, false, false}),
            R"({"microphone":true,"accessibility":false,"input_monitoring":false})");
}

}  // namespace
}  // namespace vorbellix::permissions
