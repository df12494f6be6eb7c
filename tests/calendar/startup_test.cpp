/*
 * Runs the calendar loop on a hand-driven timer and records when each pass happens and which
 * settings it was given. Time moves only through advance(), so the test takes no real minutes.
 */
#include "calendar/startup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/json.hpp"

namespace vorbellix::calendar {
namespace {

using namespace std::chrono_literals;

TEST(CalendarLoop, FirstPassAtOnceThenSixtySecondsAfterEach) {
  auto timer = std::make_shared<core::ManualTimer>();
  std::vector<std::chrono::milliseconds> passes;
  std::vector<bool> settings_seen;
  bool detect_calls = true;
  calendar_startup_task(
      [&] {
        settings::Settings s;
        s.notetaker.detect_calls = detect_calls;
        return s;
      },
      [&](const settings::Settings& s) {
        passes.push_back(timer->elapsed());
        settings_seen.push_back(s.notetaker.detect_calls);
      },
      timer);
  EXPECT_TRUE(passes.empty()) << "the first pass runs on the runtime, not in the caller";
  timer->advance(0ms);
  detect_calls = false;
  timer->advance(59s);
  EXPECT_EQ(passes, std::vector<std::chrono::milliseconds>{0ms});
  // 59 s plus 1 s reaches the second pass; the 120 s step then holds two more, each recorded at
  // its own due time, 120 s and 180 s.
  timer->advance(1s);
  timer->advance(120s);
  EXPECT_EQ(passes, (std::vector<std::chrono::milliseconds>{0ms, 60s, 120s, 180s}));
  EXPECT_EQ(settings_seen, (std::vector<bool>{true, false, false, false})) << "settings are read at each pass";
  EXPECT_EQ(timer->pending(), 1u) << "the loop never ends";
}

}  // namespace
}  // namespace vorbellix::calendar
