// The cycle's schedule, back-off, push splits, clock-ahead re-stamps, expired cursors and the quit
// flush, each against the fake sync service with the manual clock.
#include "sync_engine/devices.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "fakes/wait.hpp"
#include "sync/bootstrap/bootstrap.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::sync::engine {
namespace {

using namespace devices;
using namespace std::chrono_literals;

constexpr const char* kSecondNote = "0195a1b2-0000-7000-8000-0000000000b2";

// Leaves device a with sync on and idle before a test begins. Enabling has already made requests
// of its own, so tests count from a mark taken just before the cycle they look at.
struct CycleRun : SyncEngineRun {
  std::unique_ptr<Device> a;
  void SetUp() override {
    SyncEngineRun::SetUp();
    a = device("a", "0a0a0a01", tuned());
    enable(*a);
    ASSERT_EQ(a->status().state, SyncPhase::Idle) << sync_status_json(a->status());
  }
  // Called from SetUp, when the object is complete, so the overrides in the derived fixtures take
  // effect; in a constructor the base version would run.
  virtual EngineSettings tuned() { return {}; }
  // The body goes into the SQL text as it is and must not contain a single quote. The note is not
  // queued for sync; a capture pass or a full cycle has to pick it up.
  void add_note(const char* id, const std::string& body) {
    a->history_sql(std::string("INSERT INTO notes (created_at, updated_at, day, body, sync_id) VALUES "
                               "('2026-03-01T10:00:00Z', '2026-03-01T10:00:00Z', '2026-03-01', '") +
                   body + "', '" + id + "')");
  }
  std::optional<SyncRecordRow> row_by_key(const std::string& key) {
    auto store = sync_store(*a->engine);
    auto conn = store->connection().lock();
    auto rows = *select_records(**conn, kEveryRowClause);
    for (auto& r : rows)
      if (r.key == key) return r;
    return std::nullopt;
  }
  std::string meta(const std::string& key) {
    auto store = sync_store(*a->engine);
    auto conn = store->connection().lock();
    return meta_get(**conn, key)->value_or("");
  }
  void clear_due() {
    auto s = a->engine->schedule().lock();
    (*s)->push_due.reset();
    (*s)->full_due.reset();
  }
  // full_due must be set. The manual clock stands still during a cycle, so the difference is the
  // exact delay and can be compared for equality.
  std::chrono::milliseconds full_due_in() {
    auto s = a->engine->schedule().lock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(*(*s)->full_due - clock->steady());
  }
};

TEST_F(CycleRun, FailedCyclesBackOffAndASuccessStartsOver) {
  // The random factor is 1.0 (r = 32768), so the delays are the plain ones.
  const std::chrono::milliseconds expected[] = {30s, 60s, 120s, 240s, 480s, 900s, 900s};
  for (const auto d : expected) {
    clear_due();
    server.fail_next("GET", "/sync/pull", 500, 3);
    run_sync(*a->engine, RunRequest{.pull = true, .phase = std::nullopt});
    EXPECT_EQ(a->status().state, SyncPhase::Error);
    EXPECT_EQ(a->status().error_code, SyncFailure::Server);
    EXPECT_EQ(full_due_in(), d);
  }
  clear_due();
  run_sync(*a->engine, RunRequest{.pull = true, .phase = std::nullopt});
  EXPECT_EQ(a->status().state, SyncPhase::Idle);
  EXPECT_EQ(full_due_in(), 900s) << "the periodic cycle";
  EXPECT_EQ((*a->engine->schedule().lock())->failures, 0u);

  // A 429 asking for two minutes after a success: the 30 s of a first failure are raised to 120 s.
  clear_due();
  auto busy = testing::sync_error_reply(429, "rate_limited", "slow down");
  busy.headers.emplace_back("retry-after", "120");
  server.script("GET", "/sync/pull", busy);
  run_sync(*a->engine, RunRequest{.pull = true, .phase = std::nullopt});
  EXPECT_EQ(a->status().error_code, SyncFailure::RateLimited);
  EXPECT_EQ(full_due_in(), 120s);
  // Doubling for 40 failures must not overflow; the result is still the cap.
  EXPECT_EQ(retry_delay(EngineSettings{}, 40), 900s);
}

TEST_F(CycleRun, LocalChangesMakeOnePushOnlyCycleDueAfterTwoSeconds) {
  clear_due();
  const auto first = clock->steady();
  schedule_soon(a->engine);
  clock->advance(1s);
  schedule_soon(a->engine);
  auto s = a->engine->schedule().lock();
  // The due time stays two seconds after the first change. The second call came at 1 s and would
  // give 3 s if it restarted the wait, so steady edits cannot put off the push.
  EXPECT_EQ((*s)->push_due, first + 2s);
  EXPECT_FALSE((*s)->full_due);
}

TEST_F(CycleRun, ASignedOutAnswerPausesUntilACycleIsForced) {
  server.set_token("another-token");
  run_sync(*a->engine, RunRequest{.pull = true, .phase = std::nullopt});
  EXPECT_EQ(a->status().state, SyncPhase::Paused);
  EXPECT_EQ(a->status().error_code, SyncFailure::Revoked);
  // The service accepts the device's token again, so the missing pull below comes from the paused
  // state and not from another refusal.
  server.set_token(*a->engine->transport.client()->token);
  const auto pulls = server.requests("GET", "/sync/pull").size();
  run_sync(*a->engine, RunRequest{.pull = true, .phase = std::nullopt});
  EXPECT_EQ(server.requests("GET", "/sync/pull").size(), pulls) << "an unforced cycle does not start";
  EXPECT_EQ(sc::sync_now(a->engine).state, SyncPhase::Idle);
}

TEST_F(CycleRun, ABatchTooLargeIsSplitInHalvesAndARecordTooLargeAloneIsLeftOut) {
  for (int i = 0; i < 5; ++i) {
    const std::string id = "0195a1b2-0000-7000-8000-00000000010" + std::to_string(i);
    add_note(id.c_str(), std::string(1'000, static_cast<char>('a' + i)));
  }
  auto parts = a->engine->host.parts();
  ASSERT_TRUE(bootstrap::bootstrap_capture(parts->capture, *sync_store(*a->engine)));
  const auto before = server.requests("POST", "/sync/push").size();
  server.set_max_push_bytes(4'000);  // two sealed notes fit, three do not
  run_sync(*a->engine, RunRequest{.phase = std::nullopt});
  std::vector<std::size_t> sizes;
  const auto pushes = server.requests("POST", "/sync/push");
  for (std::size_t i = before; i < pushes.size(); ++i)
    sizes.push_back(Json::parse(pushes[i].body)["records"].size());
  // All 5 are refused and split into 2 and 3; the 2 go through, the 3 are refused and split into 1
  // and 2, which both go through. The accepted batches are 2, 1 and 2, the five notes in order.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 2, 3, 1, 2})) << "halves first, order kept";
  EXPECT_EQ(a->status().pending, 0u);

  // A record over the limit on its own is left out and marked clean.
  add_note(kSecondNote, std::string(4'000, 'z'));
  ASSERT_TRUE(bootstrap::bootstrap_capture(parts->capture, *sync_store(*a->engine)));
  run_sync(*a->engine, RunRequest{.phase = std::nullopt});
  const auto row = row_by_key(std::string("note:") + kSecondNote);
  ASSERT_TRUE(row);
  // Clean without a server_seq means the service never took the record; leaving it dirty would
  // make later cycles try it again.
  EXPECT_FALSE(row->dirty);
  EXPECT_FALSE(row->server_seq);
}

// More dirty records than one batch holds: passes of 200, every record sent once, in push order
// across the passes.
TEST_F(CycleRun, ManyRecordsGoInBatchesOfTwoHundredEachOnceInPushOrder) {
  for (int i = 0; i < 450; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "0195a1b2-0000-7000-8000-%012x", 0x1000 + i);
    add_note(id, "note " + std::to_string(i));
  }
  auto parts = a->engine->host.parts();
  ASSERT_TRUE(bootstrap::bootstrap_capture(parts->capture, *sync_store(*a->engine)));
  std::vector<std::string> expected;
  {
    // The expected order is taken from the dirty rows before the cycle clears their flags. The
    // block releases the connection before run_sync needs it.
    auto store = sync_store(*a->engine);
    auto conn = store->connection().lock();
    auto rows = *select_records(**conn, kDirtyClause);
    sort_for_push(rows);
    for (const auto& r : rows) expected.push_back(r.record_id);
  }
  ASSERT_GE(expected.size(), 450u);
  const auto before = server.requests("POST", "/sync/push").size();
  run_sync(*a->engine, RunRequest{.phase = std::nullopt});
  std::vector<std::string> sent;
  std::vector<std::size_t> sizes;
  const auto pushes = server.requests("POST", "/sync/push");
  for (std::size_t i = before; i < pushes.size(); ++i) {
    const Json records = Json::parse(pushes[i].body)["records"];
    sizes.push_back(records.size());
    for (const auto& r : records) sent.push_back(r["record_id"].get<std::string>());
  }
  // Comparing the whole lists covers order, omissions and repeats at once.
  EXPECT_EQ(sent, expected);
  // The last pass may be smaller: 450 records give 200, 200 and 50. Writing i + 1 < size instead
  // of subtracting from the size keeps the unsigned bound right for an empty list.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 200u) << "pass " << i;
  EXPECT_EQ(a->status().pending, 0u);
}

TEST_F(CycleRun, ARecordRefusedForAClockAheadIsStampedFromTheServiceTimeOnce) {
  clock->advance(1h);  // this device's clock now runs an hour ahead of the service's
  add_note(kSecondNote, "ahead");
  auto parts = a->engine->host.parts();
  ASSERT_TRUE(bootstrap::bootstrap_capture(parts->capture, *sync_store(*a->engine)));
  const auto row = row_by_key(std::string("note:") + kSecondNote);
  ASSERT_TRUE(row);
  EXPECT_GE(vorbellix_sync::parse_hlc(row->hlc)->ms, static_cast<std::uint64_t>(kServerNow) + 3'600'000);
  server.refuse(row->record_id, "clock_ahead");
  run_sync(*a->engine, RunRequest{.phase = std::nullopt});
  const auto after = row_by_key(std::string("note:") + kSecondNote);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->dirty);
  EXPECT_LT(vorbellix_sync::parse_hlc(after->hlc)->ms, static_cast<std::uint64_t>(kServerNow) + 3'600'000)
      << "the new stamp follows the service's clock, not this device's";
  // Service time minus device time: the device is 3,600,000 ms ahead, so the offset is negative
  // and brings its stamps back to the service's time.
  EXPECT_EQ(meta("wall_offset_ms"), "-3600000");
  EXPECT_EQ(a->status().error_code, SyncFailure::ClockAhead);
  EXPECT_EQ(a->status().pending, 1u);
  auto s = a->engine->schedule().lock();
  EXPECT_EQ((*s)->push_due, clock->steady() + 900s) << "the pending record waits for the full interval";
}

// A 410 makes the cycle reconcile against the manifest: deletions only from a whole, non-empty
// list of a service that saw at least as far as this device.
struct ExpiredCursor : CycleRun {
  void SetUp() override {
    CycleRun::SetUp();
    add_note(kNote, "kept or lost");
    EXPECT_EQ(sc::sync_now(a->engine).state, SyncPhase::Idle);
    // The purge tests work from this position: purging before cursor + 5 puts it behind what the
    // service still keeps, which makes the next pull answer 410.
    cursor = std::stoull(meta("cursor"));
    ASSERT_GT(cursor, 0u);
    kept = server.records().front();
  }
  std::int64_t notes() { return a->history_count("SELECT count(*) FROM notes"); }
  std::uint64_t cursor = 0;
  Json kept;
};

TEST_F(ExpiredCursor, ACompleteManifestDeletesWhatTheServiceNoLongerHolds) {
  server.purge_before(cursor + 5);
  Json again = kept;
  // Without a seq the fake service gives the record a new one, so the manifest is not empty and
  // reaches past the cursor; both are needed before missing records count as deletions.
  again.erase("seq");
  server.add_record(again);  // the service still holds one record, past this device's position
  run_sync(*a->engine, RunRequest{.pull = true, .phase = std::nullopt});
  EXPECT_EQ(a->status().state, SyncPhase::Idle) << sync_status_json(a->status());
  EXPECT_EQ(notes(), 0) << "the note the service lost is deleted here as well";
  EXPECT_FALSE(row_by_key(std::string("note:") + kNote));
}

TEST_F(ExpiredCursor, AnEmptyManifestForgetsTheRowsAndTheNextFullCycleSendsThemAgain) {
  server.purge_before(cursor + 5);
  run_sync(*a->engine, RunRequest{.pull = true, .phase = std::nullopt});
  EXPECT_EQ(a->status().state, SyncPhase::Idle) << sync_status_json(a->status());
  EXPECT_EQ(notes(), 1) << "no local row is lost";
  // Dropping the row but not the note is what lets the next full cycle capture the note again and
  // send it.
  EXPECT_FALSE(row_by_key(std::string("note:") + kNote));
  EXPECT_EQ(sc::sync_now(a->engine).state, SyncPhase::Idle);
  EXPECT_TRUE(row_by_key(std::string("note:") + kNote));
  bool on_server = false;
  for (const auto& r : server.records()) on_server = on_server || r["kind"] == "note";
  EXPECT_TRUE(on_server);
}

TEST_F(ExpiredCursor, ATruncatedManifestFailsTheCycleAndKeepsEverything) {
  server.purge_before(cursor + 5);
  // The page claims more to come but gives no record and does not move next_after, so the list
  // cannot be completed. Taking it for a whole, empty list would drop the sync rows.
  server.script("GET", "/sync/manifest",
                FakeReply::json(Json{{"records", Json::array()}, {"has_more", true}, {"next_after", 0}}));
  run_sync(*a->engine, RunRequest{.pull = true, .phase = std::nullopt});
  EXPECT_EQ(a->status().state, SyncPhase::Error);
  EXPECT_EQ(a->status().error_code, SyncFailure::Server);
  EXPECT_EQ(notes(), 1);
  EXPECT_TRUE(row_by_key(std::string("note:") + kNote));
  EXPECT_EQ(meta("cursor"), std::to_string(cursor));
}

TEST_F(ExpiredCursor, ASecondExpiryInOnePullStopsTheCycle) {
  server.purge_before(cursor + 5);
  const auto gone = testing::sync_error_reply(410, "gone", "expired", Json{{"purged_before_seq", 9}, {"last_seq", 0}});
  server.script("GET", "/sync/pull", gone);
  // The first refusal starts the reconcile and another pull, and the second meets that pull.
  // Stopping there keeps a service that goes on answering 410 from holding the cycle in a loop.
  server.script("GET", "/sync/pull", gone);
  run_sync(*a->engine, RunRequest{.pull = true, .phase = std::nullopt});
  EXPECT_EQ(a->status().state, SyncPhase::Error);
  EXPECT_EQ(a->status().error_code, SyncFailure::BootstrapExpired);
  EXPECT_EQ(notes(), 1);
  run_sync(*a->engine, RunRequest{.phase = std::nullopt});
  EXPECT_EQ(a->status().error_code, SyncFailure::BootstrapExpired) << "a cycle that does not pull keeps it";
  run_sync(*a->engine, RunRequest{.pull = true, .phase = std::nullopt});
  EXPECT_EQ(a->status().state, SyncPhase::Idle);
}

// Small limits make the cut-offs visible after few requests: 5 pages for a pull and 2 log lines
// for one cause.
struct EndlessPull : CycleRun {
  EngineSettings tuned() override {
    EngineSettings s;
    s.max_pull_pages = 5;
    s.log_lines_per_cause = 2;
    return s;
  }
};

TEST_F(EndlessPull, AServiceThatNeverStopsSendingPagesIsCutOffAndLoggedBriefly) {
  add_note(kNote, "first");
  ASSERT_EQ(sc::sync_now(a->engine).state, SyncPhase::Idle);
  Json other = server.records().front();
  other["key_version"] = 7;  // under a key this device does not hold: skipped with a warning
  std::atomic<int> pages{0};
  // Each answer holds one record just past the asked position and says there is more, so the pull
  // makes progress every time and it takes the page limit to end it. The handler refers to locals
  // of this test.
  server.http().on("GET", "/sync/pull", [&](const testing::RecordedRequest& r) {
    const std::uint64_t after = std::stoull(r.param("after").value_or("0"));
    ++pages;
    Json rec = other;
    rec["record_id"] = fmt::format("0195a1b2-0000-7000-8000-{:012x}", after + 1);
    rec["seq"] = after + 1;
    return FakeReply::json(Json{{"records", Json::array({rec})},
                                {"has_more", true},
                                {"next_after", after + 1},
                                {"server_time", "2026-03-01T11:00:00.000Z"},
                                {"purged_before_seq", 0}});
  });
  const std::uint64_t before = std::stoull(meta("cursor"));
  core::log::Capture log;
  run_sync(*a->engine, RunRequest{.pull = true, .phase = std::nullopt});
  EXPECT_EQ(pages.load(), 5);
  EXPECT_EQ(a->status().state, SyncPhase::Error);
  EXPECT_EQ(a->status().error_code, SyncFailure::Server);
  EXPECT_EQ(meta("cursor"), std::to_string(before + 5)) << "the pages taken stay taken";
  std::vector<std::string> lines;
  for (const auto& rec : log.of("vorbellix_lib::sync::apply")) lines.push_back(rec.message);
  const std::string skipped = "sync: a record under key version 7 is skipped";
  // Five skipped records give two written lines and one summary for the remaining three. The
  // summary shows {} where the version stood because lines are counted by their format text.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       skipped, skipped,
                       "3 more lines like \"sync: a record under key version {} is skipped\" were left out"}));
}

struct QuitFlush : CycleRun {
  EngineSettings tuned() override {
    EngineSettings s;
    s.flush_limit = 300ms;
    return s;
  }
};

TEST_F(QuitFlush, AStalledServiceHoldsTheQuitNoLongerThanTheFlushLimit) {
  add_note(kNote, "at quit");
  auto parts = a->engine->host.parts();
  ASSERT_TRUE(bootstrap::bootstrap_capture(parts->capture, *sync_store(*a->engine)));
  auto stalled = FakeReply::json(Json::object());
  stalled.delay = 3s;
  server.script("POST", "/sync/push", stalled);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(a->engine->flush_queued_changes("quit"), 1u);
  // 2500 ms lies between the 300 ms limit and the 3 s stall, with room for a slow machine, so
  // waiting for the answer would fail. The time is real, as the manual clock does not move here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  // The abandoned push ends with the stalled answer; it holds the run lock until then.
  std::lock_guard<std::timed_mutex> settled(a->engine->run_lock);
}

TEST_F(CycleRun, ReachedDueTimesRunOneCycleOnTheTimer) {
  // The application's timer task: a full and a push-only due time reached together give one cycle
  // that pulls.
  auto engine = a->engine;
  clear_due();
  const auto pulls = server.requests("GET", "/sync/pull").size();
  {
    auto s = engine->schedule().lock();
    (*s)->push_due = clock->steady();
    (*s)->full_due = clock->steady();
  }
  // fetch_add returns the old value, so adding 1 gives the new generation. The timer task belongs
  // to that number and ends once the engine has moved past it.
  const std::uint64_t g = engine->generation.fetch_add(1) + 1;
  std::thread timer([engine, g] { timer_task(engine, g); });
  EXPECT_TRUE(vorbellix::testing::wait_until("the timer's pull", 10s, [&] { return server.requests("GET", "/sync/pull").size() != pulls; }));
  close_sync_store(*engine);  // ends the generation and wakes the timer
  // The count is read after the join, when the timer can start no further cycle, so a second pull
  // would show.
  timer.join();
  EXPECT_EQ(server.requests("GET", "/sync/pull").size(), pulls + 1);
}

}  // namespace
}  // namespace vorbellix::sync::engine
