/*
 * Checks the store's queries against a real database: listing meetings with their counts, cutting
 * a search into words, ranking and limiting hits, and reading single records. The helpers put rows
 * in as plain SQL through the fixture's connection, while the functions under test work through a
 * guard that is taken at first use and held until tear-down. Meetings and their search index are
 * filled by separate helpers, so a test decides which meetings a word search can find. Several
 * tests run a table of cases over one shared database.
 */
#include "meeting/store/queries.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/query.hpp"
#include "meeting/fixture.hpp"
#include "meeting/store/session_db.hpp"

namespace vorbellix::meeting::testing {
namespace {

class Queries : public MeetingsFixture {
 protected:
  store::MeetingDb& db() {
    if (!guard_) {
      auto g = store::db(meetings_db());
      EXPECT_TRUE(g) << g.error();
      guard_.emplace(std::move(*g));
    }
    return *guard_->get();
  }
  void TearDown() override {
    // Released before the base class takes down what the guard was opened on.
    guard_.reset();
    MeetingsFixture::TearDown();
  }
  void meeting(const std::string& id, std::int64_t started, const std::string& title,
               std::optional<std::string> project = std::nullopt) {
    // A failed assertion in a void helper leaves only the helper; the test itself goes on.
    ASSERT_TRUE(db::execute(conn(), "INSERT INTO meetings (id, title, started_at, status, project_id) VALUES (?1, ?2, ?3, 'ready', ?4)",
                            {id, title, started, project}));
  }
  // The index row is independent of the meetings row: a test that wants a meeting found by its
  // words has to add both.
  void index(const std::string& id, const std::string& title, const std::string& notes, const std::string& summary,
             const std::string& transcript) {
    ASSERT_TRUE(db::execute(conn(), "INSERT INTO meeting_fts (meeting_id, title, notes, summary, transcript) VALUES (?1, ?2, ?3, ?4, ?5)",
                            {id, title, notes, summary, transcript}));
  }
  void line(const std::string& id, const std::string& speaker, const std::string& text) {
    ASSERT_TRUE(db::execute(conn(), "INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) VALUES (?1, 'mic', ?2, 0, 1, ?3)",
                            {id, speaker, text}));
  }
  void project(const std::string& id, const std::string& name) {
    ASSERT_TRUE(db::execute(conn(), "INSERT INTO projects (id, name, created_at, updated_at) VALUES (?1, ?2, 1, 1)", {id, name}));
  }
  std::vector<std::string> ids(const std::vector<store::SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.meeting_id);
    return out;
  }
  std::vector<std::string> ids(const std::vector<store::MeetingListItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.meeting.id);
    return out;
  }
  std::optional<store::DbGuard> guard_;
};

TEST_F(Queries, TheListCountsWordsItemsAndSpeakersInItsWindow) {
  project("p", "Apollo");
  meeting("a", 100, "A", "p");
  meeting("b", 200, "B");
  meeting("c", 300, "C", "p");
  line("a", "You", "one");
  line("a", "Them", "three words here");
  line("a", "You", "");
  line("b", "You", "two  spaces");
  ASSERT_TRUE(conn().exec("INSERT INTO todos (meeting_id, title, done) VALUES ('a', 'x', 1), ('a', 'y', 0), ('a', 'z', 1)"));

  struct Case {
    const char* name;
    std::optional<std::int64_t> since, until;
    std::optional<std::string_view> project;
    std::uint32_t limit;
    std::vector<std::string> want;
  };
  // The start bound is included and the end bound is not: 100 to 300 takes a at 100 and b at 200
  // but leaves out c at 300. An unknown project gives an empty list, not an error.
  const std::vector<Case> cases = {
      {"everything, newest first", {}, {}, {}, 200, {"c", "b", "a"}},
      {"the window is half-open", 100, 300, {}, 200, {"b", "a"}},
      {"an earlier page", {}, 200, {}, 200, {"a"}},
      {"a project's meetings", {}, {}, "p", 200, {"c", "a"}},
      {"a limit", {}, {}, {}, 1, {"c"}},
      {"an unknown project", {}, {}, "zz", 200, {}},
  };
  for (const Case& c : cases) {
    auto items = store::query_meetings(db(), c.since, c.until, c.project, c.limit);
    ASSERT_TRUE(items) << items.error().message();
    EXPECT_EQ(ids(*items), c.want) << c.name;
  }
  auto all = *store::query_meetings(db(), {}, {}, {}, 200);
  const auto& a = all[2];
  // A line counts its spaces plus one: 1 for "one", 3 for the three words and 1 for the empty line
  // make 5.
  EXPECT_EQ(a.words, 5u);
  EXPECT_EQ(a.todos_total, 3u);
  EXPECT_EQ(a.todos_done, 2u);
  EXPECT_EQ(a.speakers, 2u);
  EXPECT_EQ(a.project_name, "Apollo");
  EXPECT_EQ(all[1].words, 3u) << "two spaces in a row count an extra word";
  EXPECT_EQ(all[1].project_name, std::nullopt);
  EXPECT_EQ(all[0].words, 0u);
}

TEST_F(Queries, TheSpeakerCountLeavesTheUsersMarksOut) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lines;  // speaker, text
    std::uint32_t want;
  };
  // A mark needs both the name Vorbellix and the flag in its text. With only one of the two, as in
  // the last two cases, the line counts as a voice.
  const std::vector<Case> cases = {
      {"two voices and a bare mark", {{"You", "hello"}, {"Them", "hi"}, {"Vorbellix", "\u2691"}}, 2},
      {"marks with notes", {{"You", "hello"}, {"Vorbellix", "\u2691 decision"}, {"Vorbellix", "\u2691 later"}}, 1},
      {"only marks", {{"Vorbellix", "\u2691"}}, 0},
      {"a line of that name without the flag is a voice", {{"You", "hello"}, {"Vorbellix", "plain words"}}, 2},
      {"the flag said by someone else", {{"Them", "\u2691 flag"}}, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string id = "m" + std::to_string(i);
    meeting(id, static_cast<std::int64_t>(i), c.name);
    for (const auto& [speaker, text] : c.lines) line(id, speaker, text);
    // The meetings pile up in one database, so each case starts its own at i and asks for the
    // window from i to i + 1, which holds just that one.
    auto items = store::query_meetings(db(), static_cast<std::int64_t>(i), static_cast<std::int64_t>(i) + 1, {}, 200);
    ASSERT_TRUE(items) << items.error().message();
    ASSERT_EQ(items->size(), 1u) << c.name;
    EXPECT_EQ(items->front().speakers, c.want) << c.name;
  }
}

TEST_F(Queries, SearchWordsAreCutAtSpacesAndPunctuationAndQuoted) {
  struct Case {
    const char* name;
    const char* query;
    std::vector<std::string> want;
  };
  // Words under three characters are dropped, so OR and x go while NOT stays, quoted and thus no
  // operator. A colon separates words; a star, a plus or a minus remains part of its word.
  const std::vector<Case> cases = {
      {"short word dropped", "to budget", {"\"budget\""}},
      {"comma inside a word", "alpha,beta", {"\"alpha\"", "\"beta\""}},
      {"quotes and guillemets", "\"deck\" «plan» “road”", {"\"deck\"", "\"plan\"", "\"road\""}},
      {"operators stay words", "deck OR plan NOT x", {"\"deck\"", "\"plan\"", "\"NOT\""}},
      {"column filters and stars", "title:deck* -plan +road", {"\"title\"", "\"deck*\"", "\"-plan\"", "\"+road\""}},
      {"three characters, not bytes", "été ab", {"\"été\""}},
      {"unicode white space", "deck\u00a0plan", {"\"deck\"", "\"plan\""}},
      {"duplicates stay", "deck deck", {"\"deck\"", "\"deck\""}},
      {"nothing long enough", "a bc", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(store::fts_terms(c.query), c.want) << c.name;
}

TEST_F(Queries, SearchRanksTitleAboveNotesSummaryAndTranscript) {
  project("p", "Apollo");
  meeting("t", 1, "Budget review");
  meeting("n", 2, "Notes one");
  meeting("s", 3, "Summary one", "p");
  meeting("x", 4, "Transcript one");
  // Has the word in its title but no index row, so it must not turn up.
  meeting("u", 5, "Budget never indexed");
  index("t", "Budget review", "", "", "");
  index("n", "Notes one", "the budget is tight", "", "");
  index("s", "Summary one", "", "budget talk", "");
  index("x", "Transcript one", "", "", "we spoke about the budget at length and more words follow here");

  auto hits = store::search(db(), "budget", 30, std::nullopt);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(ids(*hits), (std::vector<std::string>{"t", "n", "s", "x"}));
  EXPECT_EQ((*hits)[0].snippet, "Budget review");
  EXPECT_EQ((*hits)[2].project_name, "Apollo");
  EXPECT_EQ((*hits)[3].snippet.find('['), std::string::npos);

  EXPECT_EQ(ids(*store::search(db(), "budget", 2, std::nullopt)), (std::vector<std::string>{"t", "n"}));
  EXPECT_EQ(ids(*store::search(db(), "budget", 30, "p")), (std::vector<std::string>{"s"}));
  EXPECT_EQ(ids(*store::search(db(), "BUDG", 30, std::nullopt)).size(), 4u) << "trigram matching ignores case";
}

TEST_F(Queries, ASearchIsBoundedInLengthAndWordsAndARepeatCountsOnce) {
  meeting("b", 1, "Budget");
  // Holds every word the queries below use, so a refusal can come only from the limits.
  index("b", "Budget", "", "", "budget alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa");
  // 142 copies of 7 characters make 994; one more would reach 1001 and pass the limit of 1000.
  std::string repeated;
  while (repeated.size() + 7 <= store::kSearchMaxChars) repeated += "budget ";
  const std::string sixteen = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa";
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> refused;  // none: answers the meeting
  };
  // Blanks count towards the length: 994 spaces and the six letters make 1000, one more space
  // makes 1001. Thirty-two words are accepted when only sixteen of them differ.
  const std::vector<Case> cases = {
      {"a thousand characters", std::string(store::kSearchMaxChars - 6, ' ') + "budget", std::nullopt},
      {"a thousand and one", std::string(store::kSearchMaxChars - 5, ' ') + "budget",
       "the search is too long: use at most 1000 characters"},
      {"characters, not bytes (no-break spaces)", "budget" + [] {
         std::string s;
         // Each no-break space is one character but two bytes in UTF-8, so the query has 1000
         // characters in 1994 bytes.
         for (std::size_t i = 0; i < store::kSearchMaxChars - 6; ++i) s += "\u00a0";
         return s;
       }(), std::nullopt},
      {"one word repeated to the bound", repeated, std::nullopt},
      {"sixteen different words", sixteen, std::nullopt},
      {"sixteen words, each twice", sixteen + " " + sixteen, std::nullopt},
      {"seventeen different words", sixteen + " budget",
       "the search has too many words: use at most 16 different words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hits = store::search(db(), c.query, 30, std::nullopt);
    if (c.refused) {
      ASSERT_FALSE(hits);
      EXPECT_EQ(hits.error().message(), *c.refused);
    } else {
      ASSERT_TRUE(hits) << hits.error().message();
      EXPECT_EQ(ids(*hits), (std::vector<std::string>{"b"}));
    }
  }
}

TEST_F(Queries, OnlyThePageGetsSnippetsAndItIsThePageOfOneRankedStatement) {
  project("p", "Apollo");
  // Forty matches for "budget" are more than the largest limit of 30, so the page really is a cut.
  for (int i = 0; i < 40; ++i) {
    const std::string id = "m" + std::to_string(i);
    std::string transcript;
    // Word 0 is "budget" and word 1 is "plan" in every transcript, so both words match everywhere.
    // The step of 2 to 8 words and the growing length vary the rank: with i = 0 every second word
    // of 30 is "budget", with i = 5 every seventh of 35.
    for (int w = 0; w < 30 + i; ++w) transcript += (w % (i % 7 + 2) == 0 ? "budget " : "plan ") + std::to_string(w) + " ";
    meeting(id, i, "Meeting " + std::to_string(i), i % 3 ? std::nullopt : std::optional<std::string>("p"));
    index(id, i % 5 ? "Meeting" : "Budget meeting", i % 4 ? "" : "budget notes", "", transcript);
  }
  // Every match ranked and given its snippet in one statement, then cut: what the page must equal.
  const auto reference = [&](const std::string& expr, std::int64_t limit, std::optional<std::string> project_id) {
    std::vector<std::pair<std::string, std::string>> out;
    // The weights follow the column order: 0 for the id, then 8, 3, 2 and 1 for title, notes,
    // summary and transcript. bm25 gives better matches lower values, so plain ascending order
    // puts the best first.
    EXPECT_TRUE(db::query_all(conn(),
                              "SELECT f.meeting_id, snippet(meeting_fts, -1, '', '', '\u2026', 24) FROM meeting_fts f "
                              "JOIN meetings m ON m.id = f.meeting_id WHERE meeting_fts MATCH ?1 AND (?3 IS NULL OR m.project_id = ?3) "
                              "ORDER BY bm25(meeting_fts, 0.0, 8.0, 3.0, 2.0, 1.0) LIMIT ?2",
                              {expr, limit, project_id}, [&](const db::Row& row) -> db::Status {
                                out.emplace_back(*row.get<std::string>(0), *row.get<std::string>(1));
                                return {};
                              }));
    return out;
  };
  struct Case {
    const char* query;
    const char* expr;
    std::uint32_t limit;
    std::optional<std::string> project_id;
  };
  // expr is the match expression the query should come down to: quoted words joined by AND, with a
  // repeated word given once.
  const std::vector<Case> cases = {
      {"budget", "\"budget\"", 30, std::nullopt},
      {"budget", "\"budget\"", 5, std::nullopt},
      {"budget plan", "\"budget\" AND \"plan\"", 30, "p"},
      {"budget budget notes", "\"budget\" AND \"notes\"", 30, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto hits = store::search(db(), c.query, c.limit, c.project_id);
    ASSERT_TRUE(hits) << hits.error().message();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& h : *hits) got.emplace_back(h.meeting_id, h.snippet);
    EXPECT_EQ(got, reference(c.expr, c.limit, c.project_id));
    // Two empty results would also be equal, so an empty page fails on its own.
    EXPECT_FALSE(got.empty());
  }
}

TEST_F(Queries, QueriesFullOfSearchSyntaxAreSearchedAsPlainWords) {
  meeting("q", 1, "Plain");
  index("q", "Plain", "say \"hello\" NEAR(a b) title:x col* AND OR -minus {braces}", "", "");
  const std::vector<const char*> queries = {
      "\"hello",        "hello\"",     "NEAR(hello",   "title:x",      "col*",  "AND OR NOT",
      "-minus",         "{braces}",    "^hello",       "hel*lo",       "'hello'", "\"\"\"",
      "meeting_id:q",   "hello) OR (x", "* * *",        "NEAR/3",
  };
  for (const char* q : queries) {
    auto hits = store::search(db(), q, 30, std::nullopt);
    EXPECT_TRUE(hits) << q << ": " << (hits ? "" : hits.error().message());
  }
  EXPECT_EQ(ids(*store::search(db(), "NEAR(a", 30, std::nullopt)), (std::vector<std::string>{"q"}));
  // Read as a column filter this would find nothing, since the title is "Plain"; the word is found
  // in the notes instead.
  EXPECT_EQ(ids(*store::search(db(), "title:x", 30, std::nullopt)), (std::vector<std::string>{"q"}));
  // The star is an ordinary character, and the text has no "hel*lo".
  EXPECT_TRUE(store::search(db(), "hel*lo", 30, std::nullopt)->empty());
}

TEST_F(Queries, AQueryWithoutSearchWordsLooksInTitles) {
  meeting("a", 1, "Q3 ok");
  meeting("b", 2, "ok go");
  meeting("c", 3, "other");
  ASSERT_TRUE(db::execute(conn(), "UPDATE meetings SET summary = ?1 WHERE id = 'b'", {std::string(200, 's')}));
  // "ok" is too short to be a search word, so titles are compared instead, with the blanks around
  // it ignored. No index row is needed.
  auto hits = store::search(db(), "  ok ", 30, std::nullopt);
  ASSERT_TRUE(hits);
  // Without ranking the newest comes first: b started at 2, a at 1.
  EXPECT_EQ(ids(*hits), (std::vector<std::string>{"b", "a"}));
  // The snippet is the start of the summary, cut from 200 to 160 characters; without a summary it
  // is empty.
  EXPECT_EQ((*hits)[0].snippet, std::string(160, 's'));
  EXPECT_EQ((*hits)[1].snippet, "");
  EXPECT_EQ(ids(*store::search(db(), "", 2, std::nullopt)), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(ids(*store::search(db(), "OK", 30, std::nullopt)).size(), 2u);
}

TEST_F(Queries, ReadsByIdAndInsertedLines) {
  project("p", "Apollo");
  meeting("m", 1, "M", "p");
  auto missing = store::read_meeting(db(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "meeting nope does not exist");
  EXPECT_EQ(store::read_project(db(), "q").error().message(), "project q does not exist");

  // Inserted first but starting at 500 ms, after the next line's 100 ms, so that insertion order
  // and time order differ.
  auto first = store::insert_segment(db(), "m", {"You", "later", 500, 900, store::SegmentSource::Mic}, "en");
  auto second = store::insert_segment(db(), "m", {"Them", "earlier", 100, 400, store::SegmentSource::System}, std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->id, first->id + 1);
  EXPECT_EQ(*first, (store::Segment{first->id, "m", store::SegmentSource::Mic, "You", 500, 900, "later", std::nullopt}));
  auto lang = db::query_one(conn(), "SELECT language FROM segments WHERE id = ?1", {first->id},
                            [](const db::Row& r) { return r.get<std::string>(0); });
  EXPECT_EQ(lang->value_or(""), "en");
  EXPECT_FALSE(store::insert_segment(db(), "nope", {"You", "x", 0, 1, store::SegmentSource::Mic}, std::nullopt));

  auto detail = store::read_meeting_detail(db(), "m");
  ASSERT_TRUE(detail);
  ASSERT_TRUE(detail->project);
  EXPECT_EQ(detail->project->name, "Apollo");
  ASSERT_EQ(detail->segments.size(), 2u);
  // Lines come back by start time, not in the order they were inserted.
  EXPECT_EQ(detail->segments[0].text, "earlier");
  // Foreign keys are switched off so that the project row can go while the meeting still names it;
  // the detail must then come back without a project instead of failing.
  ASSERT_TRUE(conn().exec("PRAGMA foreign_keys = OFF; DELETE FROM projects;"));
  auto without = store::read_meeting_detail(db(), "m");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->project);
}

}  // namespace
}  // namespace vorbellix::meeting::testing
