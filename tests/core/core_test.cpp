/*
 * Exercises locking, time, ids, folders, timers, logging and worker threads through their public
 * calls. Tests that look at folders create a temporary home first, so that the paths they expect
 * hang from it. Results from other threads are awaited through futures, joins or polling; a fixed
 * pause serves to show that a cancelled timer stays quiet. The last test needs two environment
 * variables from whoever runs the program.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/guarded.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/threads.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/wait.hpp"

namespace vorbellix::core {
namespace {

TEST(Guarded, ExceptionUnderLockPoisons) {
  Guarded<int> g("settings", 1);
  EXPECT_EQ(*g.with([](int& v) { return v + 1; }), 2);
  try {
    // The guard has to live inside the try block: unwinding destroys it while the exception is in
    // flight, and that is what poisons the lock. The first star reaches the guard, the second the
    // value.
    auto l = g.lock();
    **l = 5;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // After poisoning, both lock() and with() return an error rather than the half-changed value.
  // The message is built from the name given to the constructor.
  auto again = g.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "settings lock poisoned");
  EXPECT_FALSE(g.with([](int&) {}).has_value());
}

TEST(Guarded, PlainUseDoesNotPoison) {
  Guarded<std::string> g("history");
  { auto l = g.lock(); **l = "a"; }
  EXPECT_FALSE(g.is_poisoned());
}

TEST(Clock, ManualClockMoves) {
  auto c = std::make_shared<ManualClock>();
  c->set_ms(1'700'000'000'000);
  EXPECT_EQ(c->now_ms(), 1'700'000'000'000);
  // 25 hours are 90,000,000 ms, added to the time set before.
  c->advance(std::chrono::hours(25));
  EXPECT_EQ(c->now_ms(), 1'700'000'000'000 + 25LL * 3600 * 1000);
}

TEST(Ids, Uuids) {
  // A version 7 id starts with the 48-bit millisecond time, so these twelve hex digits reappear as
  // "01234567" and, after the hyphen, "89ab".
  const std::int64_t ms = 0x0123456789ab;
  const auto id = ids::v7(ms);
  ASSERT_TRUE(ids::is_uuid(id));
  EXPECT_EQ(id.substr(0, 8), "01234567");
  EXPECT_EQ(id.substr(9, 4), "89ab");
  EXPECT_EQ(id[14], '7');
  // The same millisecond must still give a different id, so the digits after the time cannot come
  // from it alone.
  EXPECT_NE(ids::v7(ms), id);
  const auto a = ids::v4();
  EXPECT_EQ(a[14], '4');
  // Character 19 holds the variant, whose top two bits are 10, leaving 8, 9, a or b.
  EXPECT_TRUE(std::string("89ab").find(a[19]) != std::string::npos);
  // Known answer: uuid5(NAMESPACE_DNS, "python.org").
  EXPECT_EQ(ids::v5(ids::kNamespaceDns, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_FALSE(ids::is_uuid("not-a-uuid"));
}

TEST(Paths, FollowXdgFolders) {
  testing::TempHome home;
  EXPECT_EQ(paths::app_support_dir(), home.data_home() / "com.brindlet.vorbellix");
  EXPECT_EQ(paths::logs_dir(), home.state_home() / "com.brindlet.vorbellix" / "logs");
  // The profile folder is the application folder until it is set, so this check has to come before
  // the override.
  EXPECT_EQ(paths::profile_data_dir(), paths::app_support_dir());
  paths::set_profile_data_dir(home.root() / "p");
  EXPECT_EQ(paths::profile_data_dir(), home.root() / "p");
}

TEST(Fs, AtomicWriteLeavesNoTemporary) {
  testing::TempHome home;
  const auto p = home.root() / "a.json";
  ASSERT_TRUE(fs::write_atomic(p, "one").has_value());
  ASSERT_TRUE(fs::write_atomic(p, "two").has_value());
  EXPECT_EQ(*fs::read_file(p), "two");
  EXPECT_FALSE(std::filesystem::exists(home.root() / "a.json.tmp"));
  auto missing = fs::read_file(home.root() / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  // Missing parent folders are not created; the write fails instead.
  auto bad = fs::write_atomic(home.root() / "no/such/dir/x", "x");
  EXPECT_FALSE(bad.has_value());
}

TEST(Runtime, TimersBlockingAndCancel) {
  Runtime rt(1, 1);
  std::promise<int> p;
  // Capturing p by reference works because get() below blocks until the timer has run.
  rt.after(std::chrono::milliseconds(5), [&] { p.set_value(3); });
  EXPECT_EQ(p.get_future().get(), 3);
  EXPECT_EQ(rt.spawn_blocking([] { return 9; }).get(), 9);
  CancelToken token;
  std::atomic<int> ticks{0};
  // The third tick cancels its own timer from inside the callback.
  rt.every(std::chrono::milliseconds(2), [&] { if (++ticks >= 3) token.cancel(); }, token);
  EXPECT_TRUE(testing::wait_until("the third tick", std::chrono::seconds(10), [&] { return token.cancelled(); },
                                  std::chrono::milliseconds(1)));
  const int seen = ticks.load();
  // 20 ms would fit about ten more periods of 2 ms, so an unchanged count shows that the timer has
  // stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ticks.load(), seen);
}

TEST(Log, CaptureAndThreadNames) {
  // The capture must exist before the lines are logged. The debug line is not recorded, hence one
  // entry for the target.
  log::Capture cap;
  log::info("vorbellix_lib::core::test", "hello {}", 5);
  log::debug("vorbellix_lib::core::test", "hidden");
  EXPECT_TRUE(cap.contains(log::Level::Info, "hello 5"));
  EXPECT_EQ(cap.of("vorbellix_lib::core::test").size(), 1u);
  // This name has 21 characters, more than the 15 that Linux keeps for a thread, so current_name()
  // must return it uncut.
  auto t = threads::spawn("meeting-calendar-link", [](std::stop_token) {
    EXPECT_EQ(threads::current_name(), "meeting-calendar-link");
  });
  t.join();
}

// Workers end when asked: a sleep cut short by the stop request, a body that returns at once, and
// one started after the others were joined (joined by the owner going away).
TEST(Workers, StopRequestsEndSleepsAndJoinWaitsForEveryThread) {
  // Shared ownership lets each thread hold the counter by itself, whatever the lifetime of this
  // scope.
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    threads::Workers workers;
    workers.start("sleeper", [ended](std::stop_token stop) {
      EXPECT_EQ(threads::current_name(), "sleeper");
      // false means that the stop request cut the sleep short; a sleep that runs its full time
      // returns true, as checked at the end.
      EXPECT_FALSE(threads::sleep_for(stop, std::chrono::hours(1)));
      ended->fetch_add(1);
    });
    workers.start({}, [ended](std::stop_token) { ended->fetch_add(1); });
    EXPECT_EQ(workers.size(), 2u);
    workers.join();
    EXPECT_EQ(ended->load(), 2);
    EXPECT_EQ(workers.size(), 0u);
    workers.start({}, [ended](std::stop_token stop) {
      while (threads::sleep_for(stop, std::chrono::hours(1))) {
      }
      ended->fetch_add(1);
    });
  }
  // The third thread ends only when its owner is destroyed at the brace above, so a count of 3
  // shows that the destructor both asked it to stop and waited for it.
  EXPECT_EQ(ended->load(), 3);
  std::stop_source running;
  EXPECT_TRUE(threads::sleep_for(running.get_token(), std::chrono::milliseconds(1))) << "no stop: the full sleep";
}

// A body that drops the last reference to its owner ends the owner on its own thread; the owner's
// join lets that thread finish by itself instead of waiting for it.
TEST(Workers, AnOwnerEndedOnItsOwnThreadDoesNotWaitForIt) {
  auto workers = std::make_shared<threads::Workers>();
  // A second reference that the thread can drop. The future goes into a shared_ptr as well,
  // because a lambda holding a bare std::future could not be copied.
  auto holder = std::make_shared<std::shared_ptr<threads::Workers>>(workers);
  std::promise<void> go;
  auto done = std::make_shared<std::promise<void>>();
  auto done_f = done->get_future();
  workers->start({}, [holder, go_f = std::make_shared<std::future<void>>(go.get_future()), done](std::stop_token) {
    go_f->wait();
    holder->reset();
    done->set_value();
  });
  // This reference has to go before the thread is let on, or holder->reset() would not drop the
  // last one.
  workers.reset();
  go.set_value();
  done_f.wait();
}

}  // namespace
}  // namespace vorbellix::core

namespace vorbellix::core {
namespace {
TEST(TestEnvironment, BuildFoldersAreKnown) {
  const char* src = std::getenv("VX_SOURCE_DIR");
  const char* build = std::getenv("VX_BUILD_DIR");
  // These must stop the test on null, because the paths below are built straight from the
  // pointers.
  ASSERT_NE(src, nullptr);
  ASSERT_NE(build, nullptr);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(src) / "CMakeLists.txt"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(build) / "CMakeCache.txt"));
}
}  // namespace
}  // namespace vorbellix::core
