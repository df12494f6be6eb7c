#include "core/main_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace vorbellix::core {
namespace {

using namespace std::chrono_literals;

// Drives the loop by hand until `fut` is ready.
template <class T>
T drive_until_ready(MainLoop& loop, std::future<T>& fut) {
  while (fut.wait_for(1ms) != std::future_status::ready) loop.iterate(false);
  return fut.get();
}

TEST(MainLoop, OnMainRunsOnTheMainThread) {
  auto& loop = MainLoop::init();
  ASSERT_TRUE(loop.on_main_thread());
  auto fut = std::async(std::launch::async, [] {
    auto r = on_main([] { return is_main_thread() ? 7 : 0; });
    return r.has_value() ? *r : -1;
  });
  EXPECT_EQ(drive_until_ready(loop, fut), 7);
  auto direct = on_main([] { return std::string("here"); });
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, "here");
}

TEST(MainLoop, TimeOutTextStatesTheLimitUsed) {
  struct Row {
    const char* name;
    std::chrono::milliseconds limit;
    const char* text;
  };
  const Row rows[] = {
      {"default five seconds", kMainTimeout, "the main thread did not answer within 5s"},
      {"whole seconds", 2000ms, "the main thread did not answer within 2s"},
      {"below a second", 50ms, "the main thread did not answer within 50ms"},
      {"not whole seconds", 1500ms, "the main thread did not answer within 1500ms"},
  };
  for (const auto& row : rows) EXPECT_EQ(main_timeout_text(row.limit), row.text) << row.name;
}

// The caller captures its own stack by reference, gives up while the loop is busy and returns; the
// loop then catches up. The job must never run: it would write into the dead frame.
TEST(MainLoop, AJobWhoseCallerGaveUpNeverRuns) {
  auto& loop = MainLoop::init();
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto late = std::async(std::launch::async, [ran] {
    int on_callers_stack = 0;
    auto r = on_main(
        [&on_callers_stack, ran] {
          ran->fetch_add(1);
          on_callers_stack = 42;
          return on_callers_stack;
        },
        50ms);
    return r.has_value() ? std::string("answered") : r.error().message();
  }).get();
  EXPECT_EQ(late, "the main thread did not answer within 50ms");
  for (int i = 0; i < 5; ++i) loop.iterate(false);
  EXPECT_EQ(ran->load(), 0);
}

// A job the main thread started before the limit passed is waited for to its end: it answers,
// late, instead of being abandoned while it still writes into the caller's frame.
TEST(MainLoop, AJobStartedBeforeTheLimitIsWaitedFor) {
  auto& loop = MainLoop::init();
  std::promise<void> started;
  auto started_f = started.get_future();
  std::promise<void> release;
  auto release_f = release.get_future().share();
  auto fut = std::async(std::launch::async, [&started, release_f] {
    std::string written;
    auto r = on_main(
        [&] {
          started.set_value();
          release_f.wait();
          written = "done";
          return 3;
        },
        250ms);
    return r.has_value() && written == "done" ? *r : -1;
  });
  // The main thread blocks inside the job until the helper below lets it go, well after the limit.
  // The limit leaves a loaded machine time to start the job; a job never started fails the check
  // below instead of leaving the helper waiting.
  auto helper = std::async(std::launch::async, [&] {
    if (started_f.wait_for(30s) == std::future_status::ready) std::this_thread::sleep_for(600ms);
    release.set_value();
  });
  EXPECT_EQ(drive_until_ready(loop, fut), 3);
  helper.get();
}

TEST(MainLoop, AnExceptionOfTheJobReachesTheCaller) {
  auto& loop = MainLoop::init();
  auto fut = std::async(std::launch::async, [] {
    try {
      (void)on_main([]() -> int { throw std::runtime_error("bad job"); });
      return std::string("no exception");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  });
  EXPECT_EQ(drive_until_ready(loop, fut), "bad job");
}

}  // namespace
}  // namespace vorbellix::core
