#pragma once
// Waiting for a state that another thread or process brings about: the test asks `done` again and
// again until it holds, and gives up only at a limit far above what the state takes on a quiet machine,
// so a busy machine makes the test slower, never red. A test that needs to see a state waits here for
// it (a file written, a log line, a request that reached a fake), never for a time it hopes is enough.
//
//   ASSERT_TRUE(testing::wait_until("the meeting's microphone file", 10s, [&] { return exists(mic); }));
//
// `done` may act as well as look (iterate a main loop, poke a waiter): it is called from the waiting
// thread only, and once more at the limit, so a state reached during the last pause still counts.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorbellix::testing {

// How often a wait asks again: short against the states waited for, long enough that a waiting thread
// leaves the cores to the threads it waits on.
inline constexpr std::chrono::milliseconds kWaitInterval{10};

// Whether `done` held within `limit`: for waits whose caller checks the state itself, or reports it in
// words of its own (a fake's start, a helper that answers what it saw).
template <class Done>
[[nodiscard]] bool poll_until(std::chrono::milliseconds limit, Done&& done, std::chrono::milliseconds interval = kWaitInterval) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

// The same for an assertion: its failure names what never came and how long it was waited for.
template <class Done>
[[nodiscard]] ::testing::AssertionResult wait_until(std::string_view what, std::chrono::milliseconds limit, Done&& done,
                                                    std::chrono::milliseconds interval = kWaitInterval) {
  if (poll_until(limit, done, interval)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << fmt::format("waited {} ms for {}, which never came", limit.count(), what);
}

}  // namespace vorbellix::testing
