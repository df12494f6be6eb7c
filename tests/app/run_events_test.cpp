/*
 * Drives the run-event handler and the exit clean-up on a headless shell. The first group checks
 * whether an exit request is let through, held for a sync flush or refused, and what reopening and
 * closing windows do. The second fills the application state with engines, worker threads and
 * holders that may not let go, runs the clean-up and checks what was released, in which order and
 * after how long. The time bounds are measured on a fake clock that moves when the clean-up
 * sleeps, so a wait of seconds costs no real time.
 */
#include "app/run_events.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "fakes/fake_local_engine.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/wait.hpp"
#include "llm/local/model_thread.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/state.hpp"
#include "meeting/session/task.hpp"
#include "secrets/store.hpp"
#include "stt/langid.hpp"
#include "stt/local/engine_cache.hpp"
#include "stt/local/residency.hpp"
#include "sync/engine.hpp"

namespace vorbellix::app {
namespace {

using namespace std::chrono_literals;

// Notes each flush under `m` and signals `flushed`, so a test can wait for a flush made on another
// thread. `store` decides whether a quit has anything to flush.
class FakeSync final : public sync::engine::SyncEngine {
 public:
  explicit FakeSync(bool store) : store_(store) {}
  bool has_sync_store() const override { return store_; }
  std::size_t flush_queued_changes(std::string_view reason) override {
    std::lock_guard<std::mutex> l(m);
    reasons.push_back(std::string(reason));
    flushed.notify_all();
    return 0;
  }
  std::mutex m;
  std::condition_variable flushed;
  std::vector<std::string> reasons;

 private:
  bool store_;
};

struct RunEventsTest : ::testing::Test {
  // The flag outlives a single test. Left raised, it would let the next test's quit through
  // without the flush that test expects.
  void SetUp() override { exit_held_once() = false; }

  // A running shell; given an engine, with a fresh state whose sync slot holds it.
  std::shared_ptr<platform::headless::HeadlessShell> running_shell(
      std::shared_ptr<sync::engine::SyncEngine> engine = nullptr) {
    // Without an engine no state is made here, so those tests also show that the handler copes
    // with a shell that has none.
    auto shell = testing::headless_shell();
    if (engine) {
      manage_state(*shell, std::make_shared<AppState>(settings::Settings{}));
      app_state(*shell).sync_engine.publish(std::move(engine));
    }
    shell->run(on_run_event);
    return shell;
  }
};

TEST_F(RunEventsTest, ExitRequests) {
  enum class Sync { None, NoStore, Store };
  struct Row {
    const char* name;
    Sync sync;
    bool held_before;
    // Null stands for closing the last window, which carries no code; 0 is a real quit.
    std::optional<std::int32_t> code;
    // Whether the shell has its exit code as soon as the request returns. A first quit with a
    // store open is left out of the table, because its exit comes later, from the flush; the next
    // test covers it.
    bool exits;
  };
  // With a store open, a quit passes at once in two cases: it carries the restart code, or an
  // earlier quit was already held. Closing the last window does not exit, whether sync is on or
  // off.
  const Row rows[] = {
      {"the last window closed", Sync::Store, false, std::nullopt, false},
      {"the last window closed, sync off", Sync::None, false, std::nullopt, false},
      {"quit with sync off", Sync::None, false, 0, true},
      {"quit with sync set up but no store", Sync::NoStore, false, 3, true},
      {"restart with a store open", Sync::Store, false, platform::kRestartCode, true},
      {"a quit already held once", Sync::Store, true, 0, true},
  };
  for (const auto& r : rows) {
    SetUp();
    std::shared_ptr<FakeSync> engine;
    if (r.sync != Sync::None) engine = std::make_shared<FakeSync>(r.sync == Sync::Store);
    // Set before the request, this plays an earlier quit that was held back for its flush.
    exit_held_once() = r.held_before;
    auto shell = running_shell(engine);
    if (r.code) shell->request_exit(*r.code);
    else shell->close_last_window();
    EXPECT_EQ(shell->exit_code().has_value(), r.exits) << r.name;
    if (r.exits) {
      EXPECT_EQ(shell->exit_code(), r.code) << r.name;
    }
  }
}

TEST_F(RunEventsTest, AQuitWithAStoreOpenWaitsForTheFlushAndExitsWithItsCode) {
  auto engine = std::make_shared<FakeSync>(true);
  auto shell = running_shell(engine);
  shell->request_exit(5);
  {
    std::unique_lock<std::mutex> l(engine->m);
    // The predicate also catches a flush that ran before this wait began, when the notification
    // has already gone by.
    ASSERT_TRUE(engine->flushed.wait_for(l, 10s, [&] { return !engine->reasons.empty(); }));
    EXPECT_EQ(engine->reasons, std::vector<std::string>{"quit"});
  }
  EXPECT_TRUE(testing::wait_until("the exit request", 10s, [&] { return shell->exit_code().has_value(); }));
  EXPECT_EQ(shell->exit_code(), 5);
  // The first request is the one held back; the second is made after the flush, carries the same
  // code 5 and goes through because the hold is used up.
  EXPECT_EQ(shell->exit_requests(), 2);
}

TEST_F(RunEventsTest, ASecondQuitWhileTheFirstIsHeldExitsAtOnce) {
  auto shell = running_shell(std::make_shared<FakeSync>(true));
  // Held: the first request's flush runs on the task runtime.
  platform::RunEvent first;
  // The events are built by hand and given straight to the handler, so that prevented() can be
  // read for each request on its own.
  first.kind = platform::RunEvent::Kind::ExitRequested;
  first.code = 0;
  on_run_event(*shell, first);
  EXPECT_TRUE(first.prevented());
  platform::RunEvent second;
  second.kind = platform::RunEvent::Kind::ExitRequested;
  second.code = 1;
  on_run_event(*shell, second);
  EXPECT_FALSE(second.prevented());
  // The first request's flush still ends in its own exit request.
  EXPECT_TRUE(testing::wait_until("the first request's exit", 10s, [&] { return shell->exit_code().has_value(); }));
  // The code is the first request's 0. The second event went to the handler alone and was not
  // raised through the shell, so its 1 is not recorded there.
  EXPECT_EQ(shell->exit_code(), 0);
}

TEST_F(RunEventsTest, ReopenShowsTheMainWindowOnlyWhenItIsHidden) {
  auto shell = running_shell();
  // Drops what start-up recorded, so an empty list means that reopen itself did nothing.
  shell->clear_calls();
  shell->reopen(true);
  EXPECT_TRUE(shell->calls().empty());
  ASSERT_TRUE(shell->hide("main"));
  // Cleared once more after hiding, so that the list compared below holds only the calls reopen
  // makes, in their order.
  shell->clear_calls();
  shell->reopen(false);
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"show main", "unminimize main", "focus main", "activate"}));
  EXPECT_TRUE(shell->window("main")->visible);
}

TEST_F(RunEventsTest, ClosingTheMainWindowHidesItAndNeverQuits) {
  auto shell = testing::headless_shell([](platform::ShellBuilder& b) {
    b.on_window_event([](platform::Shell& app, platform::WindowEvent& ev) {
      if (ev.label == "main" && ev.kind == platform::WindowEvent::Kind::CloseRequested) {
        // The close has to be refused as well as the window hidden: without this call the window
        // would go on to close, and there would be nothing left to show again.
        ev.prevent_close();
        (void)app.hide(ev.label);
      }
    });
  });
  shell->run(on_run_event);
  shell->request_close("main");
  EXPECT_FALSE(shell->window("main")->visible);
  // The handler above does not refuse these two closes. The main window is hidden by now, yet no
  // exit may follow.
  shell->request_close("hud");
  shell->request_close("scratchpad");
  EXPECT_FALSE(shell->exit_code());
}

// --- the exit clean-up ---

// Fake time: every sleep moves the clock on by the time slept.
struct FakeTime {
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  ExitWaits waits() {
    // The lambda holds its own copy of the clock pointer, so the waits stay usable apart from the
    // FakeTime that made them. Sleeping returns at once and only moves the clock.
    return ExitWaits{clock, [c = clock](std::chrono::milliseconds d) { c->advance(d); }};
  }
  std::chrono::milliseconds elapsed(std::chrono::steady_clock::time_point since) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady() - since);
  }
};

// An engine value whose unloads are written to `log` under its name.
std::shared_ptr<testing::FakeLocalEngine> recording_engine(stt::local::Family f, std::vector<std::string>& log,
                                                          std::string name) {
  // The name is moved into the callback but `log` is held by reference, so the vector has to be
  // alive whenever the engine is unloaded.
  auto engine = std::make_shared<testing::FakeLocalEngine>(f);
  engine->on_unload = [&log, name = std::move(name)] { log.push_back("unload " + name); };
  return engine;
}

struct CleanupTest : RunEventsTest {
  // A fresh local model door in the shell's state (a state is made when the shell has none).
  static llm::local::ModelDoor& model_door(platform::Shell& shell, llm::local::Sender sender) {
    // Managing a state comes first, because the door lives in it. The slot is then given a new
    // door, so the test's sender is the one the clean-up reaches.
    if (!try_app_state(shell)) manage_state(shell, std::make_shared<AppState>(settings::Settings{}));
    auto& slot = app_state(shell).models.local_model;
    slot = std::make_shared<llm::local::ModelDoor>(std::move(sender));
    return *slot;
  }
};

TEST_F(CleanupTest, HoldersThatNeverLetGoAreWaitedForWithinTheirBounds) {
  testing::TempHome home;
  auto shell = testing::headless_shell();
  manage_state(*shell, std::make_shared<AppState>(settings::Settings{}));
  FakeTime time;
  std::vector<std::string> order;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> at;
  const auto start = time.clock->steady();
  // Pairs a step with the fake time at which it happened, so the test can tell an unload request
  // sent at once from one sent after some other wait.
  auto mark = [&](std::string what) { at.emplace_back(std::move(what), time.elapsed(start)); };

  // A local model thread that takes the unload request and never answers.
  std::vector<llm::local::Request> kept;
  // Storing the request keeps its reply promise alive. A promise destroyed without an answer makes
  // its future ready, which could end the wait before the 5 s are over.
  auto& door = model_door(*shell, [&](llm::local::Request r) -> std::optional<llm::local::Request> {
    mark("unload request");
    kept.push_back(std::move(r));
    return std::nullopt;
  });
  **door.requested().lock() = "qwen-small";
  // A refinement and a meeting worker whose other holders never let go.
  auto refinement = std::make_shared<meeting::refine::Refinement>();
  // The local `refinement` and `work` pointers are those other holders. They live to the end of
  // the test, so the clean-up cannot become the sole owner and each of these waits runs to its
  // bound.
  auto& meetings = app_state(*shell).meetings;
  **meetings.refine.refinement.lock() = refinement;
  auto work = std::make_shared<std::atomic<bool>>(false);
  (**meetings.work.lock()).push_back(work);
  // A meeting whose thread does not end.
  auto meeting = std::make_shared<meeting::session::RunningMeeting>();
  // No value is ever set, so the wait for the capture can only end at its bound. The thread below
  // loops on `release` and really is still running at that point.
  std::promise<void> never;
  meeting->capture_done = never.get_future().share();
  std::atomic<bool> release{false};
  meeting->capture_thread = std::thread([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  (*meetings.session.lock())->running = meeting;
  // Engines in every slot.
  **app_state(*shell).models.engine.lock() =
      stt::local::SpeechEngineSlot{recording_engine(stt::local::Family::Parakeet, order, "app engine")};
  stt::SpeechEngines& speech = app_state(*shell).speech;
  speech.local->residency.lock_ignoring_poison()->resident =
      recording_engine(stt::local::Family::Whisper, order, "shared cache");
  speech.local->residency.lock_ignoring_poison()->tier = stt::local::ResidencyTier::High;
  // Each family's slot gets an engine named after the family's number, which lets the order of the
  // unloads be read from the log.
  for (auto f : stt::local::kFamilies)
    **speech.local->cache.slot(f).lock() = recording_engine(f, order, "family " + std::to_string(int(f)));
  auto langid = std::make_shared<stt::LangIdHandle>("lang-id.gguf");
  **langid->loaded.lock() = stt::LoadedLangId{};
  **speech.langid.lock() = langid;

  core::log::Capture logs;
  // The waits come one after another and do not share a deadline, so their bounds add up: 5 + 3 +
  // 3 + 3 = 14 s on the fake clock.
  exit_cleanup(*shell, time.waits());
  mark("done");

  // 5 s for the model, 3 s each for the refinement, the meeting thread and the meeting work.
  EXPECT_EQ(time.elapsed(start), 14s);
  // The request goes out before any waiting, at 0 ms, so the model thread has the whole 5 s to
  // answer.
  ASSERT_EQ(at.front().first, "unload request");
  EXPECT_EQ(at.front().second, 0ms);
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, "the local model did not unload before quitting"));
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, "the meeting thread did not end before quitting"));
  // Raised flags and emptied slots do not depend on the waits succeeding: here every wait ran out,
  // and the stop request, the cleared model name and the empty slots are still required.
  EXPECT_TRUE(meetings.refine.app_quitting.load());
  EXPECT_EQ(meeting->stop_reason->reason, meeting::session::StopReason::User);
  EXPECT_TRUE(meeting->stop->load());
  EXPECT_EQ(**door.requested().lock(), std::nullopt);
  EXPECT_EQ(**meetings.refine.refinement.lock(), nullptr);
  EXPECT_TRUE((**meetings.work.lock()).empty());
  EXPECT_TRUE(work->load()) << "the exit raised the run's flag";
  // The app's engine is unloaded first, then the families by number. The shared cache's engine is
  // missing from the list: its slot is emptied, but unload is not called on it.
  EXPECT_EQ(order, (std::vector<std::string>{"unload app engine", "unload family 0", "unload family 1", "unload family 2"}));
  EXPECT_FALSE(**app_state(*shell).models.engine.lock());
  EXPECT_EQ(speech.local->residency.lock_ignoring_poison()->resident, nullptr);
  // The tier goes together with the resident engine, since it would otherwise describe an engine
  // that is no longer there.
  EXPECT_EQ(speech.local->residency.lock_ignoring_poison()->tier, std::nullopt);
  EXPECT_FALSE(**langid->loaded.lock()) << "the classifier's model is freed";
  EXPECT_NE(**speech.langid.lock(), nullptr) << "the handle stays in its slot";
  // The clean-up left the thread joinable rather than letting it go with this frame's `release`.
  ASSERT_TRUE(meeting->capture_thread.joinable());
  // The thread reads `release` by reference, and destroying a joinable std::thread ends the
  // process, so the test has to stop and join it before the frame goes.
  release = true;
  meeting->capture_thread.join();
}

// Counts the calls that let its waiting reads go.
class CountingStore final : public secrets::SecretStore {
 public:
  // Reads find nothing, and writes and removals report success, so cancel_waits is the one call
  // that leaves a trace.
  core::Result<std::optional<std::string>, secrets::StoreFailure> read(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  core::Result<void, secrets::StoreFailure> write(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  core::Result<void, secrets::StoreFailure> remove(const std::string&, const std::string&) override { return {}; }
  std::vector<std::string> list_names(const std::string&) override { return {}; }
  void cancel_waits() override { ++cancelled; }
  int cancelled = 0;
};

// A read waiting on the secret store (a keyring's unlock dialog) is let go at exit: the state's
// store when there is a state, else the store the launch handed to the shell.
TEST_F(CleanupTest, TheSecretStoreWaitsAreLetGoWithOrWithoutAState) {
  struct Case {
    const char* name;
    bool state;
    bool kept;
    int state_cancels;
    int kept_cancels;
  };
  // In the first row both stores exist, yet only the state's is cancelled, and just once. The
  // store kept by the launch is a fallback for a quit that comes before there is a state.
  const Case cases[] = {
      {"a state: its store", true, true, 1, 0},
      {"no state: the store the launch kept", false, true, 0, 1},
      {"no state and nothing kept", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = testing::headless_shell();
    auto state_store = std::make_shared<CountingStore>();
    auto kept_store = std::make_shared<CountingStore>();
    if (c.state) manage_state(*shell, std::make_shared<AppState>(settings::Settings{}, state_store));
    if (c.kept) keep_launch_secret_store(*shell, kept_store);
    FakeTime time;
    exit_cleanup(*shell, time.waits());
    EXPECT_EQ(state_store->cancelled, c.state_cancels);
    EXPECT_EQ(kept_store->cancelled, c.kept_cancels);
  }
}

TEST_F(CleanupTest, TheWorkersAreStoppedAndJoined) {
  auto shell = testing::headless_shell();
  manage_state(*shell, std::make_shared<AppState>(settings::Settings{}));
  auto& workers = app_state(*shell).workers;
  auto stopped = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; ++i) {
    workers.start(i == 0 ? "worker" : "", [stopped](std::stop_token stop) {
      // sleep_for gives false once a stop is requested, which ends the loop straight away. A
      // clean-up that joined without asking for the stop would sit here for hours.
      while (core::threads::sleep_for(stop, std::chrono::hours(1))) {
      }
      stopped->fetch_add(1);
    });
  }
  exit_cleanup(*shell, FakeTime{}.waits());
  // Read with no waiting after the clean-up returns: a count of 3 shows that each worker had run
  // to its end by then.
  EXPECT_EQ(stopped->load(), 3);
  EXPECT_EQ(workers.size(), 0u);
}

TEST_F(CleanupTest, NothingToWaitForTakesNoTime) {
  auto shell = testing::headless_shell();
  FakeTime time;
  const auto start = time.clock->steady();
  int sent = 0;
  // The helper also makes the state, so the clean-up finds a door with no recorded model and
  // nothing else to wait for.
  model_door(*shell, [&](llm::local::Request) -> std::optional<llm::local::Request> {
    ++sent;
    return std::nullopt;
  });
  exit_cleanup(*shell, time.waits());
  EXPECT_EQ(time.elapsed(start), 0ms);
  EXPECT_EQ(sent, 0) << "no model loaded: no unload request";
}

TEST_F(CleanupTest, TheMeetingThreadIsJoinedWithTheSessionUnlocked) {
  auto shell = testing::headless_shell();
  manage_state(*shell, std::make_shared<AppState>(settings::Settings{}));
  auto& meetings = app_state(*shell).meetings;
  auto meeting = std::make_shared<meeting::session::RunningMeeting>();
  auto finished = std::make_shared<std::promise<void>>();
  meeting->capture_done = finished->get_future().share();
  std::atomic<bool> took_lock{false};
  // The thread takes a plain pointer, because a shared one would have the meeting kept alive by a
  // thread stored inside it. `meeting` stays in scope past the join.
  meeting->capture_thread = std::thread([m = meeting.get(), finished, &took_lock, &meetings] {
    while (!m->stop->load()) std::this_thread::sleep_for(1ms);
    // On its way out the meeting looks at the session once more.
    took_lock = meetings.session.lock().has_value();
    // Set only after the session lock was taken. An exit that waited with the session locked would
    // block the thread before this line and see its bound pass instead.
    finished->set_value();
  });
  (*meetings.session.lock())->running = meeting;
  // A real thread has to notice the stop flag, so real time is needed; on the fake clock the bound
  // could run out before the thread got a turn.
  exit_cleanup(*shell, real_exit_waits());
  EXPECT_TRUE(took_lock.load());
  EXPECT_FALSE(meeting->capture_thread.joinable());
}

// The meeting's own task ends a meeting the quit asked to stop as soon as its capture is done: it takes
// the session out of the slot and joins the thread. Here it does so while the exit waits for the
// capture; the exit then leaves the thread to it instead of joining it a second time.
TEST_F(CleanupTest, AMeetingItsOwnTaskEndedDuringTheWaitIsNotJoinedAgain) {
  auto shell = testing::headless_shell();
  manage_state(*shell, std::make_shared<AppState>(settings::Settings{}));
  auto& meetings = app_state(*shell).meetings;
  auto meeting = std::make_shared<meeting::session::RunningMeeting>();
  std::promise<void> finished;
  meeting->capture_done = finished.get_future().share();
  // The body ends at once, but a std::thread stays joinable until somebody joins it, so it still
  // matters who does.
  meeting->capture_thread = std::thread([] {});
  (*meetings.session.lock())->running = meeting;
  bool task_ended_it = false;
  // The sleep callback plays the meeting's task: the first sleep ends the meeting, later ones
  // return early, since setting the promise twice would throw and `running` is null by then.
  const ExitWaits waits{std::make_shared<core::ManualClock>(), [&](std::chrono::milliseconds) {
                          if (task_ended_it) return;
                          finished.set_value();
                          // This runs on the thread that is doing the clean-up, so the lock can be
                          // had only if the exit does not hold the session while it sleeps.
                          auto g = meetings.session.lock();
                          ASSERT_TRUE(g);
                          auto ended = std::exchange((*g)->running, nullptr);
                          ended->capture_thread.join();
                          task_ended_it = true;
                        }};
  // A join on a thread that was already joined throws std::system_error, so the exit has to look
  // at the slot again after its wait.
  exit_cleanup(*shell, waits);
  EXPECT_TRUE(task_ended_it);
  EXPECT_FALSE(meeting->capture_thread.joinable());
}

// A meeting engine a decode still holds: the slot is emptied at once, and the exit waits at most
// 3 s for the decode to let it go.
class MeetingEngineStub final : public meeting::session::MeetingEngine {};

TEST_F(CleanupTest, TheMeetingEngineIsTakenAndWaitedForAtMostThreeSeconds) {
  auto shell = testing::headless_shell();
  manage_state(*shell, std::make_shared<AppState>(settings::Settings{}));
  auto& meetings = app_state(*shell).meetings;
  FakeTime time;
  const auto start = time.clock->steady();
  // This pointer plays the decode: it keeps the use count above one, so the wait runs to its full
  // 3000 ms.
  auto decode_holds = std::make_shared<MeetingEngineStub>();
  meeting::session::set_meeting_engine(meetings, decode_holds);
  exit_cleanup(*shell, time.waits());
  EXPECT_EQ(meeting::session::current_meeting_engine(meetings), nullptr);
  EXPECT_EQ(time.elapsed(start), 3000ms);
  // Only the test's own pointer is left, so neither the slot nor the clean-up still holds the
  // engine.
  EXPECT_EQ(decode_holds.use_count(), 1);
}

TEST_F(CleanupTest, AModelThreadThatAnswersIsNotWaitedForLonger) {
  auto shell = testing::headless_shell();
  FakeTime time;
  const auto start = time.clock->steady();
  auto& door = model_door(*shell, [](llm::local::Request r) -> std::optional<llm::local::Request> {
    // The answer is given inside the send, before the clean-up starts to wait, so the fake clock
    // does not move.
    std::get<llm::local::UnloadRequest>(r).reply->set_value();
    return std::nullopt;
  });
  **door.requested().lock() = "m";
  core::log::Capture logs;
  exit_cleanup(*shell, time.waits());
  EXPECT_EQ(time.elapsed(start), 0ms);
  EXPECT_TRUE(logs.records().empty());
  EXPECT_FALSE(door.send(llm::local::UnloadRequest{}).has_value()) << "the idle thread's door was closed";
}

TEST_F(CleanupTest, APoisonedSharedCacheIsEmptiedAnyway) {
  auto shell = testing::headless_shell();
  manage_state(*shell, std::make_shared<AppState>(settings::Settings{}));
  auto& residency = app_state(*shell).speech.local->residency;
  std::vector<std::string> order;
  residency.lock_ignoring_poison()->resident = recording_engine(stt::local::Family::Whisper, order, "shared cache");
  try {
    // Leaving this scope by an exception while the guard is held is what poisons the lock. That is
    // why the engine is put in and the result read through lock_ignoring_poison.
    auto g = residency.lock();
    throw 1;
  } catch (int) {
  }
  exit_cleanup(*shell, FakeTime{}.waits());
  EXPECT_EQ(residency.lock_ignoring_poison()->resident, nullptr);
  EXPECT_EQ(residency.lock_ignoring_poison()->tier, std::nullopt);
}

}  // namespace
}  // namespace vorbellix::app
