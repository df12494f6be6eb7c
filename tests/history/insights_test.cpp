// Dictation insights: the figures of small fixtures, in a zone two hours east of UTC on Saturday
// 2025-03-15 (the week began on Monday 2025-03-10).
#include "history/insights.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "core/json.hpp"
#include "fixture.hpp"

namespace vorbellix::history::testing {
namespace {

using insights::Row;

// words(3) is "w w w"; 0 gives an empty text.
std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i ? " w" : "w";
  return s;
}

// The text is wall-clock time already, so no zone offset is applied on the way into a Row.
date::local_seconds local(const char* text) {
  date::local_seconds t;
  std::istringstream in(text);
  in >> date::parse("%Y-%m-%d %H:%M", t);
  return t;
}

Row row(const char* when, int n, insights::Timings timings = {}, std::optional<std::string> app = std::nullopt) {
  return Row{local(when), words(n), std::move(app), timings, std::nullopt, std::nullopt};
}

constexpr date::year_month_day kToday{date::year{2025}, date::month{3}, date::day{15}};

// Names go through `names` when given, else through a cache of this call's own.
insights::Insights compute(const std::vector<Row>& rows, const insights::AppNameLookup& lookup = nullptr,
                           insights::AppNameCache* names = nullptr) {
  // A new cache for each call keeps a name found in one test case from answering in the next.
  insights::AppNameCache fresh;
  return insights::compute(rows, kToday, names ? *names : fresh, lookup);
}

TEST(Insights, WordsPerMinuteUseOnlyRowsWithRecordedTime) {
  // Words per minute is words * 60,000 / milliseconds: 150 * 60,000 / 90,000 = 100, and 5 * 60,000
  // / 120,000 = 2.5, which rounds to 3. In the third case, counting the 500 words of the zero
  // recording would give 560 instead of 60. With no recorded time at all there is no figure,
  // rather than 0.
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::optional<std::uint32_t> wpm;
  } cases[] = {
      {"150 words over 90 s", {row("2025-03-15 10:00", 150, {90'000, std::nullopt})}, 100},
      {"5 words over 120 s rounds 2.5 up", {row("2025-03-15 10:00", 5, {120'000, std::nullopt})}, 3},
      {"a zero recording adds no words",
       {row("2025-03-15 10:00", 60, {60'000, std::nullopt}), row("2025-03-15 11:00", 500, {0, std::nullopt})}, 60},
      {"no recording at all", {row("2025-03-15 10:00", 60), row("2025-03-15 11:00", 10, {0, std::nullopt})}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compute(c.rows).average_wpm, c.wpm) << c.name;
}

TEST(Insights, StreakCountsWeeksBackFromThisOrLastWeek) {
  // Weeks start on Monday, so this week runs from 10 to 16 March. The first case has one row in
  // each of the weeks of 10 March, 3 March and 24 February: 3. In the second, Sunday 9 March at
  // 23:59 still belongs to last week, and a streak may start there: 2. In the third, the empty
  // week of 3 March ends the count at 1. In the fourth, both this week and last are empty: 0.
  struct Case {
    const char* name;
    std::vector<const char*> days;
    std::uint32_t streak;
  } cases[] = {
      {"this week and the two before", {"2025-03-10 09:00", "2025-03-05 09:00", "2025-02-24 09:00"}, 3},
      {"only the two weeks before", {"2025-03-09 23:59", "2025-02-26 09:00"}, 2},
      {"this week and three weeks ago", {"2025-03-14 09:00", "2025-02-19 09:00"}, 1},
      {"nothing for two weeks", {"2025-02-26 09:00"}, 0},
      {"no rows", {}, 0},
  };
  for (const auto& c : cases) {
    std::vector<Row> rows;
    for (const char* d : c.days) rows.push_back(row(d, 1));
    EXPECT_EQ(compute(rows).streak_weeks, c.streak) << c.name;
  }
}

TEST(Insights, LatencyPercentilesPickFromTheSortedList) {
  // The expected figures fit the nearest rank. For 100, 200, 300, 400 the median is the 2nd value,
  // since 0.5 * 4 = 2, and the 95th percentile is the 4th, since 3.8 rounds up. Nothing is
  // averaged: a mean of the middle pair would give 250 instead of 200, and 500 instead of 100 in
  // the case of two.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> latencies;
    std::optional<std::uint32_t> p50, p95;
  } cases[] = {
      {"four", {400, 100, 300, 200}, 200, 400},
      {"one", {250}, 250, 250},
      {"two", {900, 100}, 100, 900},
      {"none", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<Row> rows;
    for (auto l : c.latencies) rows.push_back(row("2025-03-15 10:00", 1, {std::nullopt, l}));
    rows.push_back(row("2025-03-15 10:00", 1));  // no latency: left out
    const auto in = compute(rows);
    EXPECT_EQ(in.latency_p50_ms, c.p50) << c.name;
    EXPECT_EQ(in.latency_p95_ms, c.p95) << c.name;
  }
}

TEST(Insights, TimingsCountOnlyNonNegativeWholeNumbers) {
  // Latency is the sum of the stages other than recording: 1 + 2 + 30 + 40 + 7 = 80. A value left
  // out does not spoil the rest, so inject alone still gives 10. When no stage is usable the
  // latency is missing, not 0, which would pull the percentiles down. 4294967297 is 2^32 + 1,
  // hence the 1.
  struct Case {
    const char* name;
    const char* json;
    std::optional<std::uint32_t> recording, latency;
  } cases[] = {
      {"all stages", R"({"recording":1500,"arming":1,"prepare":2,"stt":30,"polish":40,"inject":7})", 1500, 80},
      {"fraction and negative left out", R"({"stt":12.5,"polish":-3,"inject":10})", std::nullopt, 10},
      {"only left-out values give no latency", R"({"stt":12.5,"recording":-1})", std::nullopt, std::nullopt},
      {"zero recording is a recording", R"({"recording":0})", 0, std::nullopt},
      {"not JSON", "fast", std::nullopt, std::nullopt},
      {"not an object", "[1,2]", std::nullopt, std::nullopt},
      {"recording keeps its low 32 bits", R"({"recording":4294967297})", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = insights::read_timings(c.json);
    EXPECT_EQ(t.recording, c.recording) << c.name;
    EXPECT_EQ(t.latency, c.latency) << c.name;
  }
}

TEST(Insights, AppsAndNamesSortByWordsThenBundleId) {
  insights::AppNameCache names;
  int lookups = 0;
  // Counts its calls, so the test can see what the cache saves. The padded "  Notes.app" comes out
  // as "Notes": compute trims the space and drops the suffix.
  const insights::AppNameLookup lookup = [&](const std::string& id) -> std::optional<std::string> {
    ++lookups;
    if (id == "com.example.notes") return "  Notes.app";
    if (id == "com.example.mail") return "Mail";
    return std::nullopt;
  };
  // Notes and mail tie at 4 words, so the bundle id decides and mail comes first. The unknown app
  // has 1 + 1 = 2 words from two dictations. The 9 words without an app count in the total, 4 + 4
  // + 1 + 9 + 1 = 19, but form no entry in the list.
  const std::vector<Row> rows = {
      row("2025-03-15 10:00", 4, {}, "com.example.notes"), row("2025-03-15 10:00", 4, {}, "com.example.mail"),
      row("2025-03-15 10:00", 1, {}, "com.example.unknown"), row("2025-03-15 10:00", 9),
      row("2025-03-14 10:00", 1, {}, "com.example.unknown"),
  };
  const auto in = compute(rows, lookup, &names);
  ASSERT_EQ(in.top_apps.size(), 3u);
  EXPECT_EQ(in.top_apps[0].app_bundle_id, "com.example.mail");
  EXPECT_EQ(in.top_apps[0].app_name, std::optional<std::string>("Mail"));
  EXPECT_EQ(in.top_apps[1].app_name, std::optional<std::string>("Notes"));
  EXPECT_EQ(in.top_apps[2].app_bundle_id, "com.example.unknown");
  EXPECT_EQ(in.top_apps[2].app_name, std::nullopt);
  EXPECT_EQ(in.top_apps[2].dictations, 2u);
  EXPECT_EQ(in.total_words, 19u);
  // Three distinct ids, three lookups: the unknown id appears in two rows but is asked for once.
  EXPECT_EQ(lookups, 3);
  (void)compute(rows, lookup, &names);
  EXPECT_EQ(lookups, 3);  // unknown ids stay unknown without asking again
}

TEST(DesktopEntryName, ReadsTheEntrysNameAndRefusesPaths) {
  vorbellix::testing::TempHome home;
  const char* old = std::getenv("XDG_DATA_DIRS");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // Points the system search path into the temporary home, so applications installed on the host
  // cannot affect the result.
  setenv("XDG_DATA_DIRS", (home.root() / "system").c_str(), 1);
  // The action group comes first on purpose: a reader that took the first Name= line would answer
  // "New Window". The ".app" suffix is kept at this level; the trimming seen in the insights
  // happens later.
  vorbellix::testing::write_text(home.data_home() / "applications" / "org.example.Editor.desktop",
                                 "[Desktop Action new]\nName=New Window\n[Desktop Entry]\nType=Application\nName=Editor.app\n");
  vorbellix::testing::write_text(home.root() / "system" / "applications" / "org.example.Mail.desktop",
                                 "[Desktop Entry]\nName=Mail\n");
  // From system/applications, "../../secret" plus ".desktop" leads exactly here, so a lookup that
  // joined the id to the folder unchecked would find the file and return "Secret".
  vorbellix::testing::write_text(home.root() / "secret.desktop", "[Desktop Entry]\nName=Secret\n");
  // Hostile entries: a FIFO no one writes and a link to an endless device, the FIFO shadowing a
  // system entry of the same id.
  ASSERT_EQ(::mkfifo((home.data_home() / "applications" / "org.example.Fifo.desktop").c_str(), 0600), 0);
  vorbellix::testing::write_text(home.root() / "system" / "applications" / "org.example.Fifo.desktop",
                                 "[Desktop Entry]\nName=Behind the FIFO\n");
  std::filesystem::create_symlink("/dev/zero", home.data_home() / "applications" / "org.example.Zero.desktop");
  struct Case {
    const char* name;
    const char* bundle_id;
    std::optional<std::string> found;
  } cases[] = {
      {"user entry, its own group only", "org.example.Editor", "Editor.app"},
      {"system entry", "org.example.Mail", "Mail"},
      {"unknown", "org.example.Nothing", std::nullopt},
      {"a path is no bundle id", "../../secret", std::nullopt},
      {"hidden name", ".hidden", std::nullopt},
      {"a FIFO is passed over for the next folder", "org.example.Fifo", "Behind the FIFO"},
      {"a link to /dev/zero is passed over", "org.example.Zero", std::nullopt},
  };
  // A reader that opened these entries blindly would hang here rather than fail: a blocking open
  // of a FIFO waits for a writer, and /dev/zero has no end.
  for (const auto& c : cases) EXPECT_EQ(insights::desktop_entry_name(c.bundle_id), c.found) << c.name;
  // The environment is shared by the whole test process. A variable that was not set before is
  // removed again, not left empty.
  if (saved) setenv("XDG_DATA_DIRS", saved->c_str(), 1);
  else unsetenv("XDG_DATA_DIRS");
}

class InsightsCommand : public HistoryFixture {};

TEST_F(InsightsCommand, FiguresOfAGeneratedHistory) {
  // 00:30 local on Monday 2025-03-10 is still Sunday in UTC.
  insert({.created_at = "2025-03-09T22:30:00+00:00", .raw_text = words(150), .app_bundle_id = "com.example.notes",
          .llm_provider = "openai", .latency_ms_json = R"({"recording":90000,"stt":300,"polish":100})", .cost_usd = 0.5});
  // The polished text is counted in place of the raw one: 10 words, not 2. The zero recording
  // keeps the row out of the speed, while its stt time still counts as a latency of 100.
  insert({.created_at = "2025-03-15T08:00:00+00:00", .raw_text = "umm raw", .polished_text = words(10),
          .latency_ms_json = R"({"recording":0,"stt":100})", .cost_usd = 0.25});
  // Monday of last week, which links this week to the one of 28 February for a streak of 3. The
  // row has no timings and so adds to neither speed nor latency.
  insert({.created_at = "2025-03-03T10:00:00+00:00", .raw_text = words(5), .llm_provider = "anthropic",
          .cost_usd = 0.25});
  // Last day of last month, and a cost of nothing: neither is this month's spend.
  insert({.created_at = "2025-02-28T12:00:00+00:00", .raw_text = words(2), .llm_provider = "openai", .cost_usd = 9.0});
  insert({.created_at = "2025-03-14T12:00:00+00:00", .raw_text = words(3), .llm_provider = "openai", .cost_usd = 0.0});
  // Built by hand instead of through run, because this test adds an application name lookup.
  auto svc = services();
  svc.app_name = [](const std::string&) -> std::optional<std::string> { return "Notes.app"; };
  auto a = commands::insights(svc, core::json::Json::object());
  ASSERT_TRUE(a) << a.error();
  // Comparing the whole text pins key order and number format too. Words are 150 + 10 + 5 + 2 + 3
  // = 170. Only the first row has recorded time, so the speed is 150 words over 90 s = 100. The
  // latencies are 300 + 100 = 400 and 100. Spend is 0.5 + 0.25 + 0.25 = 1.0, with the row that has
  // no provider listed as "unknown".
  EXPECT_EQ(core::json::compact(*a),
            R"({"total_dictations":5,"total_words":170,"average_wpm":100,"streak_weeks":3,)"
            R"("words_per_day":[{"day":"2025-02-28","words":2},{"day":"2025-03-03","words":5},)"
            R"({"day":"2025-03-10","words":150},{"day":"2025-03-14","words":3},{"day":"2025-03-15","words":10}],)"
            R"("top_apps":[{"app_bundle_id":"com.example.notes","app_name":"Notes","words":150,"dictations":1}],)"
            R"("latency_p50_ms":100,"latency_p95_ms":400,)"
            R"("spend_this_month":[{"provider":"openai","usd":0.5},{"provider":"anthropic","usd":0.25},)"
            R"({"provider":"unknown","usd":0.25}],"spend_this_month_total":1.0})");
}

TEST_F(InsightsCommand, AValueOfTheWrongStorageClassReadsAsMissingAndTheRowCounts) {
  // Each case spoils one column of the 4-word row beside an intact 2-word row. A blob date moves
  // the 4 words to today, 15 March, and keeps the cost. A blob text leaves 2 words but still two
  // dictations and 0.5 spent. A text cost takes off only its own 0.25.
  struct Case {
    const char* name;
    const char* set;
    const char* total_words;
    const char* day;
    const char* spend;
  } cases[] = {
      {"a blob created_at counts as now", "created_at = X'41'", "6",
       R"([{"day":"2025-03-14","words":2},{"day":"2025-03-15","words":4}])",
       R"([{"provider":"unknown","usd":0.5}])"},
      {"a blob raw_text has no words", "raw_text = X'41'", "2", R"([{"day":"2025-03-14","words":2}])",
       R"([{"provider":"unknown","usd":0.5}])"},
      {"text in cost_usd costs nothing", "cost_usd = 'cheap'", "6", R"([{"day":"2025-03-14","words":6}])",
       R"([{"provider":"unknown","usd":0.25}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each starts by clearing the rows of the one before.
    ASSERT_TRUE(sqlite::execute(conn(), "DELETE FROM entries"));
    insert({.created_at = "2025-03-14T12:00:00+00:00", .raw_text = words(2), .cost_usd = 0.25});
    const auto odd = insert({.created_at = "2025-03-14T12:00:00+00:00", .raw_text = words(4), .cost_usd = 0.25});
    // SQLite column types are only affinities: a blob stays a blob in a TEXT column, and text that
    // is no number stays text in the REAL cost_usd. The UPDATE therefore really stores the wrong
    // class.
    ASSERT_TRUE(sqlite::execute(conn(), std::string("UPDATE entries SET ") + c.set + " WHERE id = ?1", {odd}));
    auto a = run("insights");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(core::json::compact((*a)["total_dictations"]), "2");
    EXPECT_EQ(core::json::compact((*a)["total_words"]), c.total_words);
    EXPECT_EQ(core::json::compact((*a)["spend_this_month"]), c.spend);
    EXPECT_EQ(core::json::compact((*a)["words_per_day"]), c.day);
  }
}

// Now is 14:00 local on 15 March, so the four words land on that day instead of being dropped.
TEST_F(InsightsCommand, AnUnparsableTimeCountsAsNow) {
  insert({.created_at = "yesterday", .raw_text = words(4)});
  auto a = run("insights");
  ASSERT_TRUE(a);
  EXPECT_EQ(core::json::compact((*a)["words_per_day"]), R"([{"day":"2025-03-15","words":4}])");
}

}  // namespace
}  // namespace vorbellix::history::testing
