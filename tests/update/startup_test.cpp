/*
 * Tests the update check made after launch, using a headless shell and a timer moved by hand, so
 * no test really waits. Each test writes the settings file, schedules the check with a stub in
 * place of the feed, and advances the timer to 90 seconds. The outcome is then read from the
 * stub's call count, the events sent to the pages and the captured log.
 */
#include "update/startup.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "app/shell_fixture.hpp"
#include "core/log.hpp"
#include "fakes/temp_home.hpp"
#include "settings/store.hpp"

namespace vorbellix::update {
namespace {

using namespace std::chrono_literals;
using core::log::Level;

class LaunchCheck : public ::testing::Test {
 protected:
  // Overwrites the file as a whole, so a test can change the setting while a check is pending.
  void write_settings(bool check) {
    settings::Settings s;
    s.general.check_for_updates = check;
    std::filesystem::create_directories(home_.app_dir());
    ASSERT_TRUE(settings::store::write_settings_file(settings::store::settings_path(), s));
  }
  // The payloads as the pages get them.
  std::vector<std::string> status_events() {
    std::vector<std::string> out;
    for (const auto& e : shell_->events())
      if (e.event == kStatusEvent) out.push_back(e.text);
    return out;
  }
  vorbellix::testing::TempHome home_;
  std::shared_ptr<platform::headless::HeadlessShell> shell_ = vorbellix::testing::headless_shell();
  // Shared with the code under test: advancing it here is what makes the scheduled check run.
  std::shared_ptr<core::ManualTimer> timer_ = std::make_shared<core::ManualTimer>();
  int checks_ = 0;
};

TEST_F(LaunchCheck, NinetySecondsLaterOneCheckWhenAllowed) {
  struct Case {
    const char* name;
    UpdateStatus status;
    std::string line;
    std::string sent;  // the event's payload as the pages get it
  };
  // The status values are positional, in the same order as the keys of the payload. The last case
  // logs the same line as "nothing newer"; the needed system version shows only in the event.
  const std::vector<Case> cases = {
      {"a newer release", {"1.0.0", "1.1.0", "notes", {}, false, {}}, "update available: 1.1.0",
       R"({"current":"1.0.0","available":"1.1.0","notes":"notes","error":null,"installing":false,"needs_macos":null})"},
      {"a failing feed", {"1.0.0", {}, {}, "offline", false, {}}, "update check failed: offline",
       R"({"current":"1.0.0","available":null,"notes":null,"error":"offline","installing":false,"needs_macos":null})"},
      {"nothing newer", {"1.0.0", {}, {}, {}, false, {}}, "update check: this is the newest version",
       R"({"current":"1.0.0","available":null,"notes":null,"error":null,"installing":false,"needs_macos":null})"},
      {"a release for a newer system", {"1.0.0", {}, {}, {}, false, "15.0"}, "update check: this is the newest version",
       R"({"current":"1.0.0","available":null,"notes":null,"error":null,"installing":false,"needs_macos":"15.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shell starts with no recorded events, so the count of one below belongs to this case
    // alone.
    shell_ = vorbellix::testing::headless_shell();
    write_settings(true);
    int checks = 0;
    startup_update_check(*shell_, [&](platform::Shell&) {
      ++checks;
      return c.status;
    }, timer_);
    core::log::Capture cap;
    // 89 seconds must not be enough; the one second added below completes the 90.
    timer_->advance(89s);
    EXPECT_EQ(checks, 0);
    timer_->advance(1s);
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(cap.contains(Level::Info, c.line));
    ASSERT_EQ(status_events().size(), 1u);
    EXPECT_EQ(status_events()[0], c.sent);
  }
}

TEST_F(LaunchCheck, SwitchedOffInTheFileByThenNothingIsAskedSentOrLogged) {
  // The setting is on while the check is scheduled, so a check that remembered this value would
  // still run.
  write_settings(true);
  startup_update_check(*shell_, [&](platform::Shell&) {
    ++checks_;
    return UpdateStatus{};
  }, timer_);
  // The file is read when the wait is over, not when the check is scheduled.
  write_settings(false);
  core::log::Capture cap;
  timer_->advance(90s);
  EXPECT_EQ(checks_, 0);
  EXPECT_TRUE(status_events().empty());
  EXPECT_TRUE(cap.of("vorbellix_lib::update").empty());
}

}  // namespace
}  // namespace vorbellix::update
