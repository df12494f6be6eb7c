/*
 * Tests the cache of remote calendar events and the merged list that is built from it. Changes are
 * applied to one calendar's delta, filtered by its window. read_calendar decides between an
 * incremental and a full read, and per-account entries are taken, edited and stored back. The
 * later tests put events through merge_events and events_in_window, which drop duplicates, hidden
 * calendars and whatever lies outside the asked range.
 */
#include "calendar/delta.hpp"

#include <gtest/gtest.h>

#include "calendar/clients.hpp"
#include "calendar/window.hpp"
#include "meeting/calls/platform.hpp"

namespace vorbellix::calendar {
namespace {

using namespace delta;

CalendarEvent ev(std::string id, std::int64_t start, std::int64_t end, std::string title = "T") {
  CalendarEvent e;
  e.id = std::move(id);
  e.start_ms = start;
  e.end_ms = end;
  e.title = std::move(title);
  e.source = "google";
  return e;
}

// The keys come out in sorted order whatever the order of insertion, and the expected lists below
// rely on that.
std::vector<std::string> keys(const CalendarDelta& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : d.events) out.push_back(k);
  return out;
}

TEST(RemoteCache, ChangesKeepOnlyEventsInsideTheWindow) {
  CalendarDelta d;
  d.window_start_ms = 100;
  d.window_end_ms = 200;
  // An event must overlap the window, not merely touch it: one that ends at 100 or starts at 200
  // is left out, while 190 to 300 stays because its first part is inside.
  apply_changes(d, {Upsert{"a", ev("a", 150, 160)}, Upsert{"edge-end", ev("e", 50, 100)},
                    Upsert{"edge-start", ev("s", 200, 250)}, Upsert{"b", ev("b", 190, 300)}});
  EXPECT_EQ(keys(d), (std::vector<std::string>{"a", "b"}));
  // An upsert that moves a cached event out of the window removes it, as with "b" at 10 to 20.
  // Removing an unknown key does nothing.
  apply_changes(d, {Upsert{"a", ev("a2", 120, 130)}, Upsert{"b", ev("b", 10, 20)}, Remove{"missing"}});
  EXPECT_EQ(keys(d), (std::vector<std::string>{"a"}));
  EXPECT_EQ(d.events.at("a").id, "a2");
}

TEST(RemoteCache, RemovingASeriesTakesItsOccurrencesOnly) {
  CalendarDelta d;
  d.window_end_ms = 1000;
  // The keys that share the prefix are near misses. The suffix must look like an occurrence's
  // time, so "abc_" and "abc_x1" survive while "abc_20250301T090000Z" goes with "abc".
  for (std::string k : {"abc", "abc_20250301T090000Z", "abcd", "abc_", "abc_x1", "ab"})
    apply_changes(d, {Upsert{k, ev(k, 1, 2)}});
  apply_changes(d, {RemoveSeries{"abc"}});
  EXPECT_EQ(keys(d), (std::vector<std::string>{"ab", "abc_", "abc_x1", "abcd"}));
}

TEST(RemoteCache, AFullReadReplacesEverythingAndKeepsItsCursor) {
  CalendarDelta d;
  d.window_end_ms = 1000;
  d.cursor = "old";
  apply_changes(d, {Upsert{"x", ev("x", 1, 2)}});
  // The new window of 4000 to 6000 applies to the rows that arrive with it: "y" at 5000 stays and
  // "z" at 1 is dropped. "x" goes because the old contents are not merged in.
  replace_all(d, DeltaRead{{Upsert{"y", ev("y", 5000, 5100)}, Upsert{"z", ev("z", 1, 2)}}, "new"}, 4000, 6000);
  EXPECT_EQ(keys(d), (std::vector<std::string>{"y"}));
  EXPECT_EQ(d.cursor, "new");
  EXPECT_EQ(d.window_start_ms, 4000);
}

TEST(RemoteCache, IncrementalOrFullReadByCursorHorizonAndFresh) {
  const std::int64_t now = 1'740'000'000'000;
  struct Row {
    std::string name;
    std::optional<std::string> cursor;
    std::int64_t window_end;
    bool fresh;
    std::vector<ReadResult> since;  // answers of the incremental read, in turn
    std::string expect;             // "since", "window", "since+window"
    std::optional<std::string> cursor_after;
    int failures;
  };
  // An incremental read needs a cursor, no request for a fresh read, and a cached window that
  // reaches at least kIncrementalHorizonMs past now. An expired cursor leads to a full read in the
  // same call and is not counted as a failure. Another error keeps the old cursor, so the next
  // call can try again from it.
  const std::vector<Row> rows = {
      {"at the horizon", "c", now + kIncrementalHorizonMs, false, {DeltaRead{{}, "c2"}}, "since", "c2", 0},
      {"a millisecond short", "c", now + kIncrementalHorizonMs - 1, false, {}, "window", "w", 0},
      {"fresh", "c", now + kIncrementalHorizonMs, true, {}, "window", "w", 0},
      {"no cursor", std::nullopt, now + kIncrementalHorizonMs, false, {}, "window", "w", 0},
      {"incremental without cursor", "c", now + kIncrementalHorizonMs, false, {DeltaRead{{}, std::nullopt}}, "since",
       std::nullopt, 0},
      {"expired", "c", now + kIncrementalHorizonMs, false, {DeltaError::expired()}, "since+window", "w", 0},
      {"failed", "c", now + kIncrementalHorizonMs, false, {DeltaError::failed("boom")}, "since", "c", 1},
  };
  for (const auto& r : rows) {
    CalendarDelta d;
    d.cursor = r.cursor;
    d.window_end_ms = r.window_end;
    std::string calls;
    int failures = 0;
    CalendarReaders readers{
        .since = [&](const std::string&) -> ReadResult {
          calls += "since";
          // Rows that expect no incremental read leave `since` empty, so an unexpected call throws
          // here instead of passing unnoticed.
          return r.since.at(0);
        },
        .window = [&](std::int64_t s, std::int64_t e) -> ReadResult {
          // The plus sign records order: "since+window" can come about only when the incremental
          // read was tried first.
          calls += calls.empty() ? "window" : "+window";
          // A full read asks for a window placed around `now`, not for the one the cache held
          // before.
          EXPECT_EQ(s, now - kWindowBackMs);
          EXPECT_EQ(e, now + kWindowAheadMs);
          return DeltaRead{{}, "w"};
        },
        .expired_on_full_read = "expired",
        .on_failure = [&](const std::string&) { ++failures; },
    };
    read_calendar(d, r.fresh, now, readers);
    EXPECT_EQ(calls, r.expect) << r.name;
    EXPECT_EQ(d.cursor, r.cursor_after) << r.name;
    EXPECT_EQ(failures, r.failures) << r.name;
  }
}

TEST(RemoteCache, AccountEntriesCopiedStoredAndFailed) {
  Accounts<google::ListEntry> cache("test cache");
  // Taking an account that was never stored gives an empty entry rather than an error.
  EXPECT_TRUE(take_account(cache, "a").deltas.empty());
  // A failure can be recorded before anything is stored, and it creates the entry that holds it.
  record_failure(cache, "a", "offline");
  EXPECT_EQ(take_account(cache, "a").last_error, "offline");
  AccountCache<google::ListEntry> value;
  google::ListEntry entry;
  entry.id = "cal";
  value.calendars.push_back(entry);
  // calendar_entry adds the delta when the id has none yet. The edit is made on the local value
  // and reaches the cache through store_account.
  calendar_entry(value, "cal").window_end_ms = 10;
  store_account(cache, "a", value);
  // Recording a failure changes the error text and leaves the stored calendars alone, so a failed
  // refresh keeps the last known list.
  record_failure(cache, "a", "again");
  const auto back = take_account(cache, "a");
  EXPECT_EQ(back.last_error, "again");
  EXPECT_EQ(back.calendars.size(), 1u);
  EXPECT_TRUE(list_due(false, std::nullopt, std::chrono::steady_clock::time_point{}));
  // The five-hour offset keeps t0 - 5000 s above the clock's zero point. The list falls due 1800 s
  // after the last read, and a time before that read does not make it due.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  EXPECT_FALSE(list_due(false, t0, t0 + std::chrono::seconds(1799)));
  EXPECT_TRUE(list_due(false, t0, t0 + std::chrono::seconds(1800)));
  EXPECT_FALSE(list_due(false, t0, t0 - std::chrono::seconds(5000)));
  EXPECT_TRUE(list_due(true, t0, t0));
}

CalendarEvent src(std::string id, std::string source, std::int64_t start, std::int64_t end, std::string title,
                  std::optional<std::string> link = std::nullopt) {
  CalendarEvent e = ev(std::move(id), start, end, std::move(title));
  e.source = std::move(source);
  e.conference_url = std::move(link);
  // Built from `e.source` because the parameter has been moved from by now.
  e.calendar_id = e.source + ":cal";
  return e;
}

std::vector<std::string> ids(const std::vector<CalendarEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

TEST(EventWindow, CopiesOfOneMeetingAreMergedAndTheRestKeptInTimeOrder) {
  const LinkRules rules = meeting::calls::calendar_link_rules();
  const std::int64_t t = 1'740'000'000'000;
  struct Row {
    std::string name;
    std::vector<CalendarEvent> events;
    std::vector<std::string> kept;
  };
  // Two events count as one meeting when their starts are at most 60,000 ms apart and a title or
  // meeting code matches. Titles are compared without case or outer spaces. Equal codes join
  // different titles, and different codes keep equal titles apart. A blank title matches on ends
  // at most 60,000 ms apart, and the named copy is kept. A remote copy wins over a "macos" one.
  const std::vector<Row> rows = {
      {"same title 30 s apart: the remote one",
       {src("m", "macos", t, t + 3600000, "Standup"), src("g", "google", t + 30000, t + 3600000, " standup ")},
       {"g"}},
      {"blank title, ends a minute apart",
       {src("b", "google", t, t + 60000, "  "), src("n", "google", t, t, "Named")},
       {"n"}},
      {"blank title, ends 60,001 ms apart",
       {src("b", "google", t, t + 60001, ""), src("n", "google", t, t, "Named")},
       {"n", "b"}},
      {"same title, different Zoom codes",
       {src("z1", "google", t, t + 1, "Sync", "https://zoom.us/j/111"),
        src("z2", "google", t, t + 1, "Sync", "https://zoom.us/j/222")},
       {"z1", "z2"}},
      {"different titles, same Meet code",
       {src("a", "google", t, t + 1, "A", "https://meet.google.com/abc-defg-hij"),
        src("b", "macos", t + 60000, t + 1, "B", "https://meet.google.com/abc-defg-hij")},
       {"a"}},
      {"starts 60,001 ms apart",
       {src("a", "google", t, t + 1, "X"), src("b", "google", t + 60001, t + 2, "X")},
       {"a", "b"}},
      {"time order at the end", {src("late", "macos", t + 9000000, t + 9000001, "L"), src("early", "google", t, t + 5, "E")},
       {"early", "late"}},
  };
  for (const auto& r : rows) EXPECT_EQ(ids(merge_events(r.events, {}, rules)), r.kept) << r.name;
  // The second argument lists hidden calendars by id, and "google:cal" is what `src` gives a
  // Google event.
  EXPECT_TRUE(merge_events({src("h", "google", t, t + 1, "H")}, {"google:cal"}, rules).empty());
  EXPECT_TRUE(merge_events({}, {}, rules).empty());
}

TEST(EventWindow, CachedRemoteEventsOfListedAccountsOverlappingTheWindow) {
  Clients clients;
  auto& cache = clients.google.accounts;
  AccountCache<google::ListEntry> a;
  auto& d = calendar_entry(a, "primary");
  d.window_start_ms = 0;
  d.window_end_ms = 10'000;
  // All three lie inside the cached window of 0 to 10,000, so it is the query of 1000 to 3000 that
  // drops the two that touch its edges.
  apply_changes(d, {Upsert{"in", src("in", "google", 1000, 2000, "In")},
                    Upsert{"ends-at-from", src("ends", "google", 500, 1000, "E")},
                    Upsert{"starts-at-to", src("starts", "google", 3000, 4000, "S")}});
  store_account(cache, "acct", a);
  settings::Notetaker n;
  // Cached events alone are not enough: the account must also be listed in the settings.
  EXPECT_TRUE(events_in_window(clients, n, 1000, 3000).empty());
  n.google_calendars = {"acct"};
  EXPECT_EQ(ids(events_in_window(clients, n, 1000, 3000)), (std::vector<std::string>{"in"}));
  // A range whose end comes before its start gives nothing.
  EXPECT_EQ(ids(events_in_window(clients, n, 3000, 1000)).size(), 0u);
  // Forgetting the account clears its cache, so the result is empty even though the settings still
  // list it.
  clients.google.forget("acct");
  EXPECT_TRUE(events_in_window(clients, n, 1000, 3000).empty());
}

}  // namespace
}  // namespace vorbellix::calendar
