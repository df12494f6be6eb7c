/*
 * Pins down the week arithmetic, the JSON form of the ledger file and the upload of queued events
 * to /usage/events. A ledger joins the counters of one week with a queue of events: recording adds
 * to both, and an acknowledged upload shortens the queue and may raise the week's words. The week
 * is also copied into the session item, and loading merges the two. Saves run as background tasks,
 * so the tests call wait_idle before they read the file back.
 */
#include "account/usage.hpp"

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "core/ids.hpp"

namespace vorbellix::account::test {
namespace {

using usage::Instant;
using usage::UsageKind;

// The parse result is used unchecked, so the text must be a valid RFC 3339 time.
Instant at(const std::string& text) { return core::rfc3339::parse(text)->instant; }

TEST(UsageWeek, StartsOnMondayMidnightUtc) {
  struct Case {
    const char* name;
    std::string t;
    std::string start;
  };
  // The offset is applied before the weekday is chosen: Sunday 16:00 at -08:00 is exactly Monday
  // 00:00 UTC and opens the new week, while one second earlier still belongs to the week of 10
  // March.
  const std::vector<Case> cases = {
      {"sunday last second", "2025-03-16T23:59:59.999Z", "2025-03-10T00:00:00Z"},
      {"monday first second", "2025-03-17T00:00:00Z", "2025-03-17T00:00:00Z"},
      {"sunday 16:00 at UTC-8 is monday UTC", "2025-03-16T16:00:00-08:00", "2025-03-17T00:00:00Z"},
      {"sunday 15:59 at UTC-8", "2025-03-16T15:59:59-08:00", "2025-03-10T00:00:00Z"},
      {"wednesday", "2025-03-12T09:15:02.417Z", "2025-03-10T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usage::utc_z(usage::week_start(at(c.t))), c.start);
  }
  // Milliseconds survive formatting when present; the whole-second results above are printed
  // without a fraction.
  EXPECT_EQ(usage::utc_z(at("2025-03-12T09:15:02.417Z")), "2025-03-12T09:15:02.417Z");
}

TEST(UsageView, ResetIsTheNextMonday) {
  // The view spells UTC as +00:00, whereas the ledger file uses Z.
  EXPECT_EQ(usage::usage_view({at("2025-03-10T00:00:00Z"), 3, 1}).dump(),
            R"({"week_start":"2025-03-10T00:00:00+00:00","week_reset_at":"2025-03-17T00:00:00+00:00","words":3,"meetings":1})");
  // 12 March is a Wednesday. Adding seven days to it would give the 19th; the reset is counted
  // from that week's Monday instead, 10 + 7 = 17.
  EXPECT_EQ(usage::usage_view({at("2025-03-12T00:00:00Z"), 0, 0})["week_reset_at"], "2025-03-17T00:00:00+00:00")
      << "an edited week start that is not a Monday";
}

TEST(UsageLedger, FileForm) {
  const usage::Ledger l{{at("2025-03-10T00:00:00Z"), 12, 1}, {{"id-1", UsageKind::Dictation, 5, at("2025-03-12T09:15:02.417Z")}}};
  const std::string text = usage::write_ledger_text(l);
  EXPECT_EQ(text, R"({"week":{"week_start":"2025-03-10T00:00:00Z","words":12,"meetings":1},)"
                  R"("queue":[{"id":"id-1","kind":"dictation","count":5,"at":"2025-03-12T09:15:02.417Z"}]})");
  EXPECT_EQ(usage::read_ledger_text(text), l);
  // One queue entry of an unknown kind makes the whole text unreadable; the entry is not just
  // skipped. A week without its meetings member, as in the next check, is refused as well.
  EXPECT_FALSE(usage::read_ledger_text(R"({"week":{"week_start":"2025-03-10T00:00:00Z","words":1,"meetings":0},)"
                                       R"("queue":[{"id":"x","kind":"call","count":1,"at":"2025-03-10T00:00:00Z"}]})"));
  EXPECT_FALSE(usage::read_ledger_text(R"({"week":{"week_start":"2025-03-10T00:00:00Z","words":1},"queue":[]})"));
}

TEST(UsageLedger, LoadingMergesTheSessionCopy) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> session_week;
    std::uint64_t words, meetings;
    std::size_t queued;
  };
  const std::string file = R"({"week":{"week_start":"2025-03-10T00:00:00Z","words":10,"meetings":1},)"
                           R"("queue":[{"id":"a","kind":"meeting","count":1,"at":"2025-03-10T01:00:00Z"}]})";
  // Within the same week each counter takes the larger value on its own: file 10 and 1 with copy
  // 40 and 0 gives 40 words and 1 meeting. Counters of a past week drop to zero, but its queued
  // events stay, because they have not been acknowledged yet.
  const std::vector<Case> cases = {
      {"file only", file, std::nullopt, 10, 1, 1},
      {"session copy is larger", file, R"({"week_start":"2025-03-10T00:00:00Z","words":40,"meetings":0})", 40, 1, 1},
      {"file deleted, copy restores the week", std::nullopt, R"({"week_start":"2025-03-10T00:00:00Z","words":40,"meetings":2})", 40, 2, 0},
      {"copy of an earlier week is ignored", std::nullopt, R"({"week_start":"2025-03-03T00:00:00Z","words":40,"meetings":2})", 0, 0, 0},
      {"file of a past week keeps its queue", R"({"week":{"week_start":"2025-03-03T00:00:00Z","words":10,"meetings":1},)"
                                              R"("queue":[{"id":"a","kind":"meeting","count":1,"at":"2025-03-03T01:00:00Z"}]})",
       std::nullopt, 0, 0, 1},
      {"invalid file", "{", std::nullopt, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    if (c.file) testing::write_text(usage::ledger_path(), *c.file);
    if (c.session_week) {
      // The usage member is a string that itself contains JSON, not a nested object.
      Json v{{"access", "a"}, {"refresh", "r"}, {"usage", *c.session_week}};
      (void)w.store->write("com.brindlet.vorbellix", "account", v.dump());
    }
    const auto l = usage::load_ledger(*w.ctx, at("2025-03-12T00:00:00Z"));
    EXPECT_EQ(usage::utc_z(l.week.week_start), "2025-03-10T00:00:00Z");
    EXPECT_EQ(l.week.words, c.words);
    EXPECT_EQ(l.week.meetings, c.meetings);
    EXPECT_EQ(l.queue.size(), c.queued);
  }
  AccountWorld w;
  // The stored week starts on the 17th while "now" is the 12th. Falling back to the current week
  // would throw away the 7 words, so a week later than now is kept.
  testing::write_text(usage::ledger_path(), R"({"week":{"week_start":"2025-03-17T00:00:00Z","words":7,"meetings":0},"queue":[]})");
  EXPECT_EQ(usage::load_ledger(*w.ctx, at("2025-03-12T00:00:00Z")).week.words, 7u) << "a clock set back keeps the later week";
}

TEST(UsageLedger, RecordingCountsQueuesAndSaves) {
  AccountWorld w;
  w.sign_in_as("u1", "a@example.com", jwt(3600), "r1");
  // The failing reply keeps the events in the queue, where the checks below can count them.
  w.server.on("POST", "/usage/events", FakeReply::text("", 503));
  // The week counts all 12,000 words, but the queued event is capped at 5000, so the two
  // recordings leave two entries in the queue.
  usage::record_usage(*w.ctx, *w.shell, UsageKind::Dictation, 12'000);
  usage::record_usage(*w.ctx, *w.shell, UsageKind::Meeting, 1);
  w.ctx->tasks.wait_idle();
  const auto week = usage::current_week(*w.ctx);
  EXPECT_EQ(week.words, 12'000u);
  EXPECT_EQ(week.meetings, 1u);
  const auto saved = usage::read_ledger_text(testing::read_text(usage::ledger_path()));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->queue.size(), 2u);
  EXPECT_EQ(saved->queue[0].count, 5000u) << "one event holds at most 5000 words";
  EXPECT_TRUE(core::ids::is_uuid(saved->queue[0].id));
  EXPECT_EQ(saved->week.words, 12'000u);
  EXPECT_EQ(w.payloads(kChangedEvent).size(), 2u);
  // Two parses are needed: one for the item and one for the usage string inside it.
  const Json item = Json::parse(*w.item("account"));
  EXPECT_EQ(Json::parse(item["usage"].get<std::string>())["words"], 12'000) << "the first save copies the week into the session";
}

TEST(UsageLedger, OffMeansNothing) {
  AccountWorld w(false);
  usage::record_usage(*w.ctx, *w.shell, UsageKind::Dictation, 10);
  // Waiting first lets a background save or upload finish, so that one started by mistake would be
  // caught by the checks.
  w.ctx->tasks.wait_idle();
  EXPECT_FALSE(std::filesystem::exists(usage::ledger_path()));
  EXPECT_TRUE(w.shell->events().empty());
  EXPECT_TRUE(w.server.requests().empty());
}

TEST(UsageLedger, TheNewestSnapshotLandsLast) {
  AccountWorld w;
  const Instant week = at("2025-03-10T00:00:00Z");
  // Forty saves are started without waiting between them. Whatever the tasks do in between, an
  // older snapshot must not overwrite snapshot 40.
  for (std::uint64_t i = 1; i <= 40; ++i) usage::save_ledger_in_background(*w.ctx, {{week, i, 0}, {}});
  w.ctx->tasks.wait_idle();
  EXPECT_EQ(usage::read_ledger_text(testing::read_text(usage::ledger_path()))->week.words, 40u);
}

void queue_events(AccountWorld& w, int n) {
  usage::Ledger l{{at("2025-03-10T00:00:00Z"), 1200, 0}, {}};
  // The ids run from e0 upwards in queue order, so the id at the front tells how many events have
  // been removed.
  for (int i = 0; i < n; ++i) l.queue.push_back({"e" + std::to_string(i), UsageKind::Dictation, 10, at("2025-03-10T08:00:00Z")});
  testing::write_text(usage::ledger_path(), usage::write_ledger_text(l));
  (void)w;
}

Json ack(const std::string& week_start, int words) {
  return Json{{"usage", {{"week_start", week_start}, {"words", words}, {"meetings", 0}}}};
}

TEST(UsageUpload, BatchesAndFailures) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    std::vector<std::size_t> batches;
    std::size_t left;
    std::uint64_t words;
  };
  const auto ok = FakeReply::json(ack("2025-03-10T00:00:00+00:00", 900));
  // 120 events go out in batches of at most 50. An acknowledged batch leaves the queue at once and
  // a failure stops the rest: after one success and a 500, 120 - 50 = 70 remain. The service's
  // count is taken only if it is for the same week and larger, so 900 leaves 1200, 1500 replaces
  // it, and 5000 for an earlier week is ignored.
  const std::vector<Case> cases = {
      {"50, 50, 20", {ok}, {50, 50, 20}, 0, 1200},
      {"second batch fails", {ok, FakeReply::text("", 500)}, {50, 50}, 70, 1200},
      {"service counts more", {FakeReply::json(ack("2025-03-10T00:00:00+00:00", 1500))}, {50, 50, 20}, 0, 1500},
      {"answer for another week", {FakeReply::json(ack("2025-03-03T00:00:00Z", 5000))}, {50, 50, 20}, 0, 1200},
      {"204 is no acknowledgement", {FakeReply::text("", 204)}, {50}, 120, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    w.sign_in_as("u1", "a@example.com", jwt(3600), "r1");
    queue_events(w, 120);
    w.server.on("POST", "/usage/events", c.replies);
    usage::send_usage(*w.ctx, *w.shell);
    w.ctx->tasks.wait_idle();
    const auto seen = w.server.requests("POST", "/usage/events");
    // This has to stop the test on a mismatch, because the loop below uses the request index to
    // read the expected batches.
    ASSERT_EQ(seen.size(), c.batches.size());
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].json()["events"].size(), c.batches[i]);
    EXPECT_EQ(seen[0].json()["events"][0].dump(), R"({"at":"2025-03-10T08:00:00Z","count":10,"id":"e0","kind":"dictation"})");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + jwt(3600));
    const auto saved = usage::read_ledger_text(testing::read_text(usage::ledger_path()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->queue.size(), c.left);
    // The front of an empty queue must not be read. With 70 left the expected id is e50, the first
    // event of the failed batch; with 120 left it is e0.
    if (c.left) {
      EXPECT_EQ(saved->queue.front().id, "e" + std::to_string(120 - c.left));
    }
    EXPECT_EQ(usage::current_week(*w.ctx).words, c.words);
  }
}

TEST(UsageUpload, NobodySignedInOrASecond401) {
  {
    AccountWorld w;
    queue_events(w, 3);
    usage::send_usage(*w.ctx, *w.shell);
    EXPECT_TRUE(w.server.requests().empty());
  }
  AccountWorld w;
  w.sign_in_as("u1", "a@example.com", jwt(3600), "r1");
  queue_events(w, 3);
  // Both upload attempts get a 401. The first leads to one renewal and one resend, the second ends
  // the upload, hence two uploads and one refresh rather than a loop.
  w.server.on("POST", "/usage/events", FakeReply::text("", 401));
  w.server.on("POST", "/auth/refresh", FakeReply::json({{"access_token", jwt(3600, "n")}, {"refresh_token", "r2"}}));
  usage::send_usage(*w.ctx, *w.shell);
  // Nothing waits for tasks before this line, so the requests must be complete when send_usage
  // returns.
  EXPECT_EQ(w.server.requests("POST", "/usage/events").size(), 2u);
  EXPECT_EQ(w.server.requests("POST", "/auth/refresh").size(), 1u);
  // The flag must be down again after a failed upload too, not just after a successful one.
  EXPECT_FALSE(w.ctx->upload_running.load());
}

}  // namespace
}  // namespace vorbellix::account::test
