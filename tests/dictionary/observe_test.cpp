// The edit watch loop over scripted waits and field reads on a clock that moves 2 s per wait.
#include "dictionary/observe.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/clock.hpp"
#include "core/main_loop.hpp"

namespace vorbellix::dictionary::observe {
namespace {

using Signal = StopReceiver::Signal;
using Read = EditReadResult;

// What the store hook was handed. No corrections is a value of its own: the edit is kept although
// nothing was learned from it.
struct Stored {
  std::string edited;
  std::optional<std::string> corrections;
  bool operator==(const Stored&) const = default;
};

class EditWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    core::MainLoop::init();  // this thread is the main thread: reads run inline
  }

  // Shared by the rows of the table and not set back between them, so a watch has to measure its
  // minute from its own start.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
};

TEST_F(EditWatch, OutcomesOfAWatch) {
  const std::string pasted = "please deploy it on kubernetis today";
  // The spaces at the ends are deliberate: the stored edit is expected without them, and white
  // space alone must not count as an edit.
  const Read fixed = Edited{" please deploy it on Kubernetes today "};
  const Read reworded = Edited{"please deploy it on kubernetis right now ok"};
  struct Row {
    const char* name;
    std::vector<Signal> signals;  // one per wait; after the script every wait times out
    std::vector<Read> reads;      // one per read; after the script every read answers Retry
    bool allowed;
    std::expected<Kept, std::string> kept;
    // Each 2 s wait comes before its read, so a full minute gives 30 reads, and a channel closed
    // at the first wait gives 0.
    std::size_t reads_made;
    // The arguments of the store call, recorded even when the row makes that call answer NoStore
    // or an error.
    std::optional<Stored> stored;
    bool announced;
  };
  const auto kCorrection = std::string(R"([{"from":"kubernetis","to":"Kubernetes","strong":true}])");
  // The last text read is what counts, and a later Retry or Stop does not discard it. Message
  // allows one more read before the end, Closed allows none. With learning off the reads still run
  // to 30, but nothing is stored. Announcing needs both corrections and a store call that did not
  // fail; NoStore is no failure here.
  const Row rows[] = {
      {"the user does nothing for a minute", {}, {}, true, Kept::Written, 30, std::nullopt, false},
      {"the same text read back", {}, {Edited{pasted}}, true, Kept::Written, 30, std::nullopt, false},
      {"only white space added at the ends", {}, {Edited{"  " + pasted + "\n"}}, true, Kept::Written, 30, std::nullopt,
       false},
      {"a fix early, then the field is left", {}, {fixed, Retry{}, Retry{}}, true, Kept::Written, 30,
       Stored{"please deploy it on Kubernetes today", kCorrection}, true},
      {"the next dictation starts: one last read", {Signal::TimedOut, Signal::Message}, {Retry{}, fixed}, true,
       Kept::Written, 2, Stored{"please deploy it on Kubernetes today", kCorrection}, true},
      {"the channel closes: no further read", {Signal::TimedOut, Signal::Closed}, {fixed}, true, Kept::Written, 1,
       Stored{"please deploy it on Kubernetes today", kCorrection}, true},
      {"closed before the first read", {Signal::Closed}, {fixed}, true, Kept::Written, 0, std::nullopt, false},
      {"Stop after an edit keeps the edit", {}, {fixed, Stop{}}, true, Kept::Written, 2,
       Stored{"please deploy it on Kubernetes today", kCorrection}, true},
      {"a password field stops at once", {}, {Stop{}}, true, Kept::Written, 1, std::nullopt, false},
      {"an edit that teaches nothing is kept without corrections", {}, {reworded}, true, Kept::Written, 30,
       Stored{"please deploy it on kubernetis right now ok", std::nullopt}, false},
      {"learning switched off meanwhile", {}, {fixed}, false, Kept::Written, 30, std::nullopt, false},
      {"no history store open: nothing written, still announced", {}, {fixed}, true, Kept::NoStore, 30,
       Stored{"please deploy it on Kubernetes today", kCorrection}, true},
      {"a failed write is not announced", {}, {fixed}, true, std::unexpected(std::string("disk full")), 30,
       Stored{"please deploy it on Kubernetes today", kCorrection}, false},
  };
  for (const Row& r : rows) {
    std::size_t waits = 0, reads = 0;
    std::optional<Stored> stored;
    bool announced = false;
    WatchHooks hooks;
    hooks.wait = [&](std::chrono::milliseconds limit) {
      EXPECT_EQ(limit, std::chrono::milliseconds(2000));
      // Time moves only here, so the watch reaches its end without sleeping. Without this step the
      // scripted timeouts would never bring the minute to a close.
      clock_->advance(limit);
      return waits < r.signals.size() ? r.signals[waits++] : Signal::TimedOut;
    };
    // The counter also rises after the script has run out, or reads_made could not reach 30. The
    // comma expression counts first and then yields Retry.
    hooks.read = [&]() -> Read { return reads < r.reads.size() ? r.reads[reads++] : (++reads, Read{Retry{}}); };
    hooks.learning_allowed = [&] { return r.allowed; };
    hooks.store = [&](const std::string& edited, const std::optional<std::string>& corrections) {
      stored = Stored{edited, corrections};
      return r.kept;
    };
    hooks.announce = [&] { announced = true; };
    // The hooks hold references to this row's locals, and the checks below rely on the watch
    // having ended when the call returns.
    watch_edits(hooks, pasted, *clock_);
    EXPECT_EQ(reads, r.reads_made) << r.name;
    EXPECT_EQ(stored, r.stored) << r.name;
    EXPECT_EQ(announced, r.announced) << r.name;
  }
}

TEST(StopChannel, MessagesCloseAndStopRequests) {
  {
    auto [sender, receiver] = stop_channel();
    EXPECT_EQ(receiver.wait_for(std::chrono::milliseconds(0)), Signal::TimedOut);
    // Sent and closed before the receiver looks: the pending message must come out first, and
    // Closed on the next wait.
    sender->send();
    sender.reset();
    EXPECT_EQ(receiver.wait_for(std::chrono::milliseconds(0)), Signal::Message) << "a message is seen before the close";
    EXPECT_EQ(receiver.wait_for(std::chrono::milliseconds(0)), Signal::Closed);
  }
  {
    auto [sender, receiver] = stop_channel();
    std::stop_source stop;
    std::thread t([&stop] { stop.request_stop(); });
    // The sender is still alive, so Closed can come only from the stop request. The hour is a
    // limit that must not be reached: a lost wake-up would show as a hanging test.
    EXPECT_EQ(receiver.wait_for(std::chrono::hours(1), stop.get_token()), Signal::Closed);
    // The thread uses stop by reference, so it must end before the block does; destroying an
    // unjoined std::thread would also terminate the process.
    t.join();
  }
  {
    auto [sender, receiver] = stop_channel();
    // The sender is moved into the thread so that its release happens there, possibly while the
    // receiver is already waiting. The lambda is mutable because reset changes the captured
    // pointer.
    std::thread t([s = std::move(sender)]() mutable { s.reset(); });
    EXPECT_EQ(receiver.wait_for(std::chrono::hours(1)), Signal::Closed);
    t.join();
  }
}

}  // namespace
}  // namespace vorbellix::dictionary::observe
