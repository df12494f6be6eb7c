/*
 * Checks how meetings left unfinished by an earlier session are picked up at startup. A test seeds
 * meeting rows and audio files, runs the recovery with a fake re-processing hook, then compares
 * the stored statuses, the ids the hook received and the captured log lines. The hook's calls can
 * outlast the recovery call, so a test that expects them waits for them to finish before it reads
 * the results. The last test covers the rule that turns a meeting id into a folder.
 */
#include "meeting/session/startup_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_fixture.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fakes/wait.hpp"
#include "meeting/fixture.hpp"
#include "meeting/store/store.hpp"

namespace vorbellix::meeting::testing {
namespace {

using namespace std::chrono_literals;
using core::log::Level;

constexpr std::string_view kTarget = "vorbellix_lib::meeting::session";

// Records the meetings handed to re-processing; each call waits until `together` calls are in
// flight at once (or gives up after a few seconds), and answers `error` when one is set.
class Reprocessing {
 public:
  // With `together` at 1 a call meets its own condition on arrival and never waits.
  explicit Reprocessing(std::size_t together, std::optional<std::string> error = std::nullopt)
      : together_(together), error_(std::move(error)) {}

  // The returned function keeps a pointer to this object, which therefore has to outlive every
  // call made through it.
  session::Reprocess hook() {
    return [this](vorbellix::platform::Shell&, const std::string& id) -> std::expected<void, std::string> {
      std::unique_lock<std::mutex> l(m_);
      ids_.push_back(id);
      ++in_flight_;
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
      cv_.notify_all();
      // The wait looks at the peak, not at the current count: with `together` at 2, the first call
      // to leave drops in_flight_ to 1, and the other one could then sit out the full 5 s.
      cv_.wait_for(l, 5s, [&] { return max_in_flight_ >= together_; });
      --in_flight_;
      // Counted before the answer is returned, so wait_done can come back while the caller has yet
      // to act on that answer.
      ++done_;
      cv_.notify_all();
      if (error_) return std::unexpected(*error_);
      return {};
    };
  }
  // Waits for `n` finished calls.
  bool wait_done(std::size_t n) {
    std::unique_lock<std::mutex> l(m_);
    // Longer than the 5 s a call may wait, so calls that gave up can still be counted here.
    return cv_.wait_for(l, 10s, [&] { return done_ >= n; });
  }
  std::vector<std::string> ids() {
    std::lock_guard<std::mutex> l(m_);
    return ids_;
  }
  std::size_t max_in_flight() {
    std::lock_guard<std::mutex> l(m_);
    return max_in_flight_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t together_;
  std::optional<std::string> error_;
  std::vector<std::string> ids_;
  std::size_t in_flight_ = 0, max_in_flight_ = 0, done_ = 0;
};

class Recovery : public MeetingsFixture {
 protected:
  std::vector<std::string> lines(const core::log::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.of(kTarget)) out.push_back(r.message);
    return out;
  }
  std::shared_ptr<vorbellix::platform::headless::HeadlessShell> shell_ = vorbellix::testing::headless_shell();
};

TEST_F(Recovery, WithAndWithoutTheMicrophoneRecording) {
  add({kA, "recording", kNowMs - 3 * 3600'000});
  add({kB, "transcribing", kNowMs - 2 * 3600'000});
  add({kC, "summarizing", kNowMs - 1 * 3600'000});
  add({kD, "failed", kNowMs - 4 * 3600'000});
  // Of the three unfinished meetings, kB alone gets the microphone file, so it is the one that can
  // be re-processed.
  write_audio(kB);
  write_audio(kC, "system.pcm");  // the call's audio alone is not enough
  Reprocessing reprocess(1);
  core::log::Capture cap;
  session::recover_interrupted_meetings(*shell_, meetings_db(), reprocess.hook());
  ASSERT_TRUE(reprocess.wait_done(1));

  EXPECT_EQ(status_of(kA), (Status{"ready", "interrupted"}));
  // The fake hook writes no status, so this shows that recovery itself leaves the row as it found
  // it.
  EXPECT_EQ(status_of(kB), (Status{"transcribing", std::nullopt}));
  EXPECT_EQ(status_of(kC), (Status{"ready", "interrupted"}));
  EXPECT_EQ(status_of(kD), (Status{"failed", std::nullopt}));
  EXPECT_EQ(reprocess.ids(), std::vector<std::string>{kB});
  EXPECT_EQ(lines(cap), std::vector<std::string>{fmt::format("meeting {}: finishing after an interrupted session", kB)});
}

TEST_F(Recovery, NothingInterruptedDoesNothing) {
  add({kA, "ready", kNowMs});
  add({kB, "failed", kNowMs});
  // A finished meeting with audio: its status must be enough to keep it out.
  write_audio(kA);
  Reprocessing reprocess(1);
  core::log::Capture cap;
  session::recover_interrupted_meetings(*shell_, meetings_db(), reprocess.hook());
  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(reprocess.ids().empty());
  EXPECT_EQ(status_of(kA), (Status{"ready", std::nullopt}));
}

TEST_F(Recovery, TwoMeetingsWithAudioRecoverSideBySideInStartOrder) {
  add({kA, "summarizing", kNowMs - 1000});
  // Added second but started 4 s before kA, so its log line has to come first.
  add({kB, "recording", kNowMs - 5000, std::nullopt, "zoom-export.m4a"});  // a cut-short import
  write_audio(kA);
  write_audio(kB);
  Reprocessing reprocess(2, "the app is quitting");
  core::log::Capture cap;
  session::recover_interrupted_meetings(*shell_, meetings_db(), reprocess.hook());
  ASSERT_TRUE(reprocess.wait_done(2));
  EXPECT_EQ(reprocess.max_in_flight(), 2u);
  auto got = lines(cap);
  // Warnings from the tasks may already follow the two opening lines, so the exact number is not
  // fixed.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], fmt::format("meeting {}: finishing after an interrupted session", kB));
  EXPECT_EQ(got[1], fmt::format("meeting {}: finishing after an interrupted session", kA));
  // The tasks log after their re-processing has answered.
  const auto warned = [&](const char* id) {
    const auto line = fmt::format("meeting {}: could not be recovered: the app is quitting", id);
    return vorbellix::testing::wait_until(line, 10s, [&] { return cap.contains(Level::Warn, line); });
  };
  EXPECT_TRUE(warned(kA));
  EXPECT_TRUE(warned(kB));
  // A failed recovery leaves the status the failed stage left.
  EXPECT_EQ(status_of(kA), (Status{"summarizing", std::nullopt}));
}

// Each recovery re-processes a whole meeting, which takes minutes: they all run at once, and none of
// them holds a thread of the pool that the pages' requests are answered on.
TEST_F(Recovery, ManyMeetingsRecoverAtOnceAndLeaveThePagesPoolFree) {
  const std::vector<std::string> ids = {kA, kB, kC, kD, "0195a1b2-0000-7000-8000-00000000000e",
                                        "0195a1b2-0000-7000-8000-00000000000f"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    add({ids[i], "recording", kNowMs - static_cast<std::int64_t>(ids.size() - i) * 1000});
    write_audio(ids[i]);
  }
  Reprocessing reprocess(ids.size());
  session::recover_interrupted_meetings(*shell_, meetings_db(), reprocess.hook());
  auto page_request = core::Runtime::global().spawn_blocking([] { return true; });
  // Recoveries short of threads would hold the ones they had for the hook's 5 s; waiting only 3 s
  // here makes that show as a timeout.
  EXPECT_EQ(page_request.wait_for(3s), std::future_status::ready) << "a page request waited for the recoveries";
  ASSERT_TRUE(reprocess.wait_done(ids.size()));
  EXPECT_EQ(reprocess.max_in_flight(), ids.size());
}

TEST_F(Recovery, AnIdThatIsNoMeetingIdNeverBecomesAPath) {
  const std::string outside = "../../escaped";
  add({outside, "recording", kNowMs});
  // What the id would name as a folder, were it joined as it stands.
  vorbellix::testing::write_text(data() / "meetings" / outside / "mic.pcm", "audio");
  Reprocessing reprocess(1);
  session::recover_interrupted_meetings(*shell_, meetings_db(), reprocess.hook());
  EXPECT_TRUE(reprocess.ids().empty());
  // Treated as a meeting without audio, although the file written above exists.
  EXPECT_EQ(status_of(outside), (Status{"ready", "interrupted"}));
}

TEST_F(Recovery, AMissingDatabaseSkipsTheStep) {
  conn_.reset();
  fs::remove(data() / "meetings.sqlite");
  Reprocessing reprocess(1);
  core::log::Capture cap;
  session::recover_interrupted_meetings(*shell_, meetings_db(), reprocess.hook());
  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(reprocess.ids().empty());
}

TEST(MeetingDir, OnlyMeetingIdsBecomeOneFolderUnderMeetings) {
  // meeting_dir is given no base folder, so the expected path is built from this temporary home.
  vorbellix::testing::TempHome home;
  struct Case {
    const char* id;
    bool path;
  };
  // Upper-case hex digits are accepted. One refused id has the right length but a slash where a
  // dash belongs, so length alone does not decide.
  const std::vector<Case> cases = {
      {kA, true},
      {"0195A1B2-0000-7000-8000-00000000000A", true},
      {"..", false},
      {"../0195a1b2-0000-7000-8000-00000000000a", false},
      {"0195a1b2/0000-7000-8000-00000000000a", false},
      {"", false},
      {"0195a1b2-0000-7000-8000-00000000000a/..", false},
      {"/etc", false},
  };
  for (const Case& c : cases) {
    auto dir = store::meeting_dir(c.id);
    EXPECT_EQ(dir.has_value(), c.path) << c.id;
    if (dir) {
      // The folder name keeps the id's spelling, upper case included.
      EXPECT_EQ(*dir, home.app_dir() / "meetings" / c.id);
    }
  }
}

}  // namespace
}  // namespace vorbellix::meeting::testing
