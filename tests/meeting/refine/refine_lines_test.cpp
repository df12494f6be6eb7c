/*
 * Tests the way from speaker turns and their transcribed texts to changed rows in a meeting's
 * database. The first tests call the steps that need no database: splitting text into words,
 * picking the stored lines, planning the changes, turning the plan into inserts and kept speakers,
 * and trimming echo from microphone lines. The RewriteSegments tests then give hand-written
 * changes of that kind to rewrite_segments on a real database. They check the rows that result,
 * the rollback, the search row and the change queued for sync.
 */
#include "meeting/refine/refine_lines.hpp"

#include <gtest/gtest.h>

#include "db/query.hpp"
#include "meeting/fixture.hpp"
#include "meeting/store/queries.hpp"

namespace vorbellix::meeting::refine {
namespace {

using store::Segment;
using store::SegmentSource;
using live::TranscribedLine;

// Giving an original text is what makes the row count as edited by the user.
Segment row(std::int64_t id, SegmentSource source, std::string speaker, std::int64_t start, std::int64_t end, std::string text,
            std::optional<std::string> original = std::nullopt) {
  return Segment{id, "m", source, std::move(speaker), start, end, std::move(text), std::move(original)};
}

StoredLine stored_line(std::int64_t id, std::int64_t start, std::int64_t end, std::string text, bool edited = false,
                       std::string speaker = "Them") {
  return StoredLine{std::move(speaker), std::move(text), id, start, end, edited};
}

// Wrapped in an optional because the plan takes one entry per turn, with nullopt for a turn that
// gave no text.
std::optional<TranscribedLine> said(std::string text, std::optional<std::string> language = std::nullopt) {
  return TranscribedLine{std::move(text), std::move(language)};
}

}  // namespace

// GoogleTest finds PrintTo by the namespace of the argument's type, so these two overloads have to
// stand outside the anonymous namespace to be used in failure messages.
void PrintTo(const NewLine& l, std::ostream* os) {
  *os << "New{" << l.speaker << ", " << l.text << ", " << l.language.value_or("-") << ", " << l.start_ms << "-" << l.end_ms << "}";
}
void PrintTo(const KeepLine& l, std::ostream* os) { *os << "Keep{" << l.id << ", " << l.speaker << ", " << l.start_ms << "-" << l.end_ms << "}"; }

namespace {

TEST(MatchWords, SplitsAtWhiteSpaceOrLetterByLetter) {
  struct Row {
    const char* name;
    const char* text;
    std::vector<std::string> want;
  };
  // The "--" leaves no empty word behind, and "it's" stays one word because the apostrophe is
  // dropped, not split at. Lower-casing keeps the ß and does not turn it into "ss".
  const Row rows[] = {
      {"words lose punctuation and case", "Hello, World! -- it's", {"hello", "world", "its"}},
      {"Unicode lower-casing", "ÉCOLE Straße", {"école", "straße"}},
      {"CJK letter by letter", "会議を始め", {"会", "議", "を", "始", "め"}},
      {"one wide character switches the whole text", "ok 会 go", {"o", "k", "会", "g", "o"}},
      {"nothing to match", " ... ", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(match_words(r.text), r.want) << r.name;
}

TEST(StoredOtherSideLines, TakesOtherSideLinesFromTheBaseWithoutMarks) {
  const std::vector<Segment> rows{
      row(1, SegmentSource::System, "Them", 500, 900, "before the base"),
      row(2, SegmentSource::System, "Them", 1000, 2000, "kept", "was"),
      row(3, SegmentSource::System, "Vorbellix", 1500, 1500, "a mark"),
      row(4, SegmentSource::Mic, "You", 1600, 1800, "mine"),
      row(5, SegmentSource::Imported, "Them", 1700, 1900, "imported"),
      row(6, SegmentSource::System, "Ann", 2100, 2500, "also"),
  };
  // Row 2 starts exactly at the base of 1000 and is taken, so the base is inclusive. Row 1 starts
  // before it, row 3 is a mark, and rows 4 and 5 come from other sources.
  const auto lines = stored_other_side_lines(rows, 1000);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].id, 2);
  EXPECT_TRUE(lines[0].edited);
  EXPECT_EQ(lines[1].id, 6);
  EXPECT_FALSE(lines[1].edited);
}

// texts runs parallel to turns. The first field of each turn equals its index in these cases, so
// labels lines up with the turns as well.
struct PlanCase {
  const char* name;
  std::vector<SpeakerTurn> turns;
  std::vector<std::optional<TranscribedLine>> texts;
  std::vector<std::string> labels;
  std::vector<StoredLine> stored;
  std::vector<LineChange> want;
};

TEST(PlanLineChanges, EditsWinAndCoveredLinesGo) {
  const PlanCase cases[] = {
      {"an edited line covering more than half of a turn suppresses it and keeps its speaker",
       {{0, 1000, 2000, false}},
       {said("new words here")},
       {"Speaker 1"},
       {stored_line(7, 1000, 1600, "mine", true, "Ann")},
       {KeepLine{7, "Ann", 1000, 1600}}},
      {"exactly half does not suppress",
       {{0, 1000, 2000, false}},
       {said("new words here")},
       {"Speaker 1"},
       {stored_line(7, 1000, 1500, "mine", true, "Ann")},
       {KeepLine{7, "Ann", 1000, 1500}, NewLine{"Speaker 1", "new words here", std::nullopt, 1000, 2000}}},
      {"a line whose words are half in the new text nearby is superseded",
       {{0, 1000, 3000, false}},
       {said("we ship on friday", "en")},
       {"Them"},
       {stored_line(3, 1200, 2800, "Ship on Friday, soon")},
       {NewLine{"Them", "we ship on friday", "en", 1000, 3000}}},
      {"below half it stays, relabelled by the turn it overlaps",
       {{0, 1000, 3000, false}},
       {said("we ship on friday")},
       {"Speaker 2"},
       {stored_line(3, 1200, 2800, "ship it or monday soon")},
       {NewLine{"Speaker 2", "we ship on friday", std::nullopt, 1000, 3000}, KeepLine{3, "Speaker 2", 1200, 2800}}},
      {"repeated words count once per occurrence",
       {{0, 1000, 3000, false}},
       {said("yes")},
       {"Speaker 1"},
       {stored_line(3, 1000, 2000, "yes yes yes")},
       {KeepLine{3, "Speaker 1", 1000, 2000}, NewLine{"Speaker 1", "yes", std::nullopt, 1000, 3000}}},
      {"a line without letters or digits is superseded",
       {{0, 1000, 3000, false}},
       {std::nullopt},
       {"Speaker 1"},
       {stored_line(3, 1000, 2000, "...")},
       {}},
      {"new text far away does not cover a line",
       {{0, 10'000, 12'000, false}, {1, 1000, 2000, false}},
       {said("hello there friend"), std::nullopt},
       {"Speaker 1", "Speaker 2"},
       {stored_line(3, 1000, 2000, "hello there friend")},
       {KeepLine{3, "Speaker 2", 1000, 2000}, NewLine{"Speaker 1", "hello there friend", std::nullopt, 10'000, 12'000}}},
      {"an overlapping turn beats one 10 ms away; the larger overlap wins; the earlier on a tie",
       {{0, 0, 990, false}, {1, 1500, 2500, false}, {2, 1000, 1600, false}, {3, 1000, 1600, false}},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {"A", "B", "C", "D"},
       {stored_line(3, 1000, 1900, "who said it"), stored_line(4, 1000, 1600, "and this")},
       {KeepLine{4, "C", 1000, 1600}, KeepLine{3, "C", 1000, 1900}}},
      {"unplaced lines take the speaker of the change before them; the first keeps its own",
       {{0, 5000, 6000, false}},
       {said("far along")},
       {"Speaker 1"},
       {stored_line(1, 0, 500, "first words", false, "Them"), stored_line(2, 8000, 8500, "late one", false, "Them"),
        stored_line(3, 9000, 9500, "late two", false, "Them")},
       {KeepLine{1, "Them", 0, 500}, NewLine{"Speaker 1", "far along", std::nullopt, 5000, 6000}, KeepLine{2, "Speaker 1", 8000, 8500},
        KeepLine{3, "Speaker 1", 9000, 9500}}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_line_changes(c.turns, c.texts, c.labels, c.stored), c.want) << c.name;
}

TEST(LinesToInsert, AppliesTheDictionaryAndDropsEmptyTexts) {
  settings::Dictionary dictionary;
  dictionary.enabled = true;
  settings::Replacement gone;
  gone.from = "uh";
  gone.to = "";
  dictionary.replacements.push_back(gone);
  settings::Replacement k8s;
  k8s.from = "kubernetes";
  k8s.to = "Kubernetes";
  dictionary.replacements.push_back(k8s);
  // The first line is empty once "uh" is replaced by nothing, so it yields no insert. The last one
  // also loses the spaces around its text.
  const std::vector<LineChange> changes{NewLine{"Them", "uh", std::nullopt, 0, 100}, KeepLine{5, "Them", 50, 90},
                                        NewLine{"Ann", " we run kubernetes ", "en", 200, 900}};
  const auto inserts = lines_to_insert(changes, dictionary);
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_EQ(inserts[0], (LineInsert{"Ann", "we run Kubernetes", 200, 900, SegmentSource::System, "en"}));
  // A kept line never becomes an insert; it travels separately as its id and the speaker it should
  // get.
  EXPECT_EQ(kept_line_speakers(changes), (std::vector<std::pair<std::int64_t, std::string>>{{5, "Them"}}));
}

TEST(TrimMicEcho, DeletesWholeEchoesCutsPartialOnesAndLeavesTheRest) {
  const std::vector<LineInsert> inserts{{"Them", "the quarterly numbers look strong this time", 1000, 4000, SegmentSource::System, {}}};
  // Rows 4 to 7 repeat the inserted words and still stay: row 4 was edited, row 5 is a mark, row 6
  // starts 5000 ms after the insert ends, and row 7 starts before the base of 1000. Row 3 stays
  // because its words do not match.
  const std::vector<Segment> rows{
      row(1, SegmentSource::Mic, "You", 1000, 4000, "the quarterly numbers look strong this time"),
      row(2, SegmentSource::Mic, "You", 1000, 3000, "the quarterly numbers look strong okay great"),
      row(3, SegmentSource::Mic, "You", 1000, 3000, "something else entirely was said"),
      row(4, SegmentSource::Mic, "You", 1000, 4000, "the quarterly numbers look strong", "edited"),
      row(5, SegmentSource::Mic, "Vorbellix", 1000, 4000, "the quarterly numbers look strong"),
      row(6, SegmentSource::Mic, "You", 9000, 9500, "the quarterly numbers look strong this time"),
      row(7, SegmentSource::Mic, "You", 500, 900, "the quarterly numbers look strong this time"),
  };
  const auto edits = trim_mic_echo(rows, 1000, inserts);
  ASSERT_EQ(edits.size(), 2u);
  // An edit without a change means that the row is to be deleted.
  EXPECT_EQ(edits[0], (MicLineEdit{1, std::nullopt}));
  // 7 words, the first 5 covered: the line keeps its last 2/7 of 2000 ms.
  EXPECT_EQ(edits[1], (MicLineEdit{2, MicLineChange{"okay great", 1000 + 5 * 2000 / 7, 3000}}));
}

// ---- the rewrite --------------------------------------------------------------------------------

class RewriteSegments : public testing::MeetingsFixture {
 protected:
  static constexpr const char* kId = testing::kA;

  void SetUp() override {
    MeetingsFixture::SetUp();
    add({kId});
    // The second meeting lets a test show that a rewrite stays within its own meeting.
    add({testing::kB});
  }
  // Writes the row by plain SQL, so a test can set up any state, and returns the row id, which is
  // also the segment's id.
  std::int64_t line(std::string_view source, std::string_view speaker, std::int64_t start, std::int64_t end, std::string_view text,
                    std::optional<std::string> original = std::nullopt, const char* meeting = kId) {
    auto ok = db::execute(conn(),
                          "INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text, original_text) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          {meeting, source, speaker, start, end, text, original});
    EXPECT_TRUE(ok) << ok.error().message();
    return conn().last_insert_rowid();
  }
  std::vector<Segment> lines(const char* meeting = kId) {
    auto guard = store::db(meetings_db());
    EXPECT_TRUE(guard);
    auto read = store::read_segments(*guard->get(), meeting);
    EXPECT_TRUE(read);
    // EXPECT_TRUE does not end the function, so a failed read must give an empty list here instead
    // of being dereferenced.
    return read ? *read : std::vector<Segment>{};
  }
  store::Result<Rewritten> rewrite(std::int64_t from, const RefineChanges& changes) {
    auto guard = store::db(meetings_db());
    EXPECT_TRUE(guard);
    return rewrite_segments(*guard->get(), kId, from, changes);
  }
  // The answer has three layers: the query may fail, the row may be missing, and the language may
  // be NULL. The first two fail the test, so a nullopt without a failure means a NULL language.
  std::optional<std::string> language_of(std::int64_t id) {
    auto v = db::query_one(conn(), "SELECT language FROM segments WHERE id = ?1", {id},
                           [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
    EXPECT_TRUE(v && *v);
    return v && *v ? **v : std::nullopt;
  }
};

TEST_F(RewriteSegments, WithNothingPlannedOnlyTheUneditedLiveOtherSideLinesFromTheBaseGo) {
  const auto early = line("system", "Them", 100, 900, "before the base");
  const auto edited = line("system", "Them", 1000, 2000, "edited", "was");
  const auto mark = line("system", "Vorbellix", 1500, 1500, "a mark");
  // The one row that should go: unedited, from the system source, not a mark and not before the
  // base. Its id is not needed later.
  line("system", "Them", 2000, 3000, "live line");
  const auto mic = line("mic", "You", 2000, 3000, "mine");
  const auto other = line("system", "Them", 2000, 3000, "another meeting", std::nullopt, testing::kB);
  // Empty changes also name no line to keep. An unedited line such as the live one survives from
  // the base on only if kept_line_speakers lists it.
  auto done = rewrite(1000, {});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(done->reindex_error);
  std::vector<std::int64_t> ids;
  for (const auto& s : lines()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{early, edited, mark, mic}));
  EXPECT_EQ(lines(testing::kB).front().id, other);
}

TEST_F(RewriteSegments, KeepsRelabelsInsertsAndEditsMicrophoneLines) {
  const auto kept = line("system", "Them", 1000, 2000, "kept line");
  const auto mic_gone = line("mic", "You", 1000, 2000, "all echo");
  const auto mic_cut = line("mic", "You", 3000, 5000, "echo then mine");
  RefineChanges changes;
  // Being listed here both saves the row from deletion and gives it the new speaker; its id stays
  // the same.
  changes.kept_line_speakers = {{kept, "Speaker 2"}};
  changes.inserts = {{"Speaker 1", "a new line", 2000, 3000, SegmentSource::System, "de"},
                     {"Speaker 2", "no language", 3000, 4000, SegmentSource::System, std::nullopt}};
  changes.mic_edits = {{mic_gone, std::nullopt}, {mic_cut, MicLineChange{"mine", 4000, 5000}}};
  auto done = rewrite(0, changes);
  ASSERT_TRUE(done) << done.error().message();
  const auto now = lines();
  // Three rows, plus two inserts, less one deleted microphone line. The checks by index below rely
  // on the lines coming back by start time.
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[0].id, kept);
  EXPECT_EQ(now[0].speaker, "Speaker 2");
  EXPECT_EQ(now[1].text, "a new line");
  EXPECT_EQ(now[1].source, SegmentSource::System);
  EXPECT_EQ(language_of(now[1].id), "de");
  EXPECT_EQ(now[2].text, "no language");
  EXPECT_EQ(language_of(now[2].id), std::nullopt);
  // The original text is still empty after the cut, so a trimmed line does not pass for one the
  // user edited.
  EXPECT_EQ(now[3], (Segment{mic_cut, kId, SegmentSource::Mic, "You", 4000, 5000, "mine", std::nullopt}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meeting_fts WHERE meeting_id = ?1 AND transcript LIKE '%a new line%'", kId), 1)
      << "the search row is rebuilt";
}

TEST_F(RewriteSegments, MicrophoneLinesEditedAfterThePlanAreLeftAlone) {
  const auto mic = line("mic", "You", 1000, 2000, "all echo");
  const auto mic2 = line("mic", "You", 3000, 4000, "echo and mine");
  const auto mark = line("mic", "Vorbellix", 5000, 5000, "mark");
  // The user edits both lines while the run works.
  ASSERT_TRUE(db::execute(conn(), "UPDATE segments SET original_text = text, text = 'my words' WHERE id IN (?1, ?2)", {mic, mic2}));
  RefineChanges changes;
  // These edits were planned from the rows as they were, so the rewrite has to look at each row
  // again when it writes. The mark is refused in the same way.
  changes.mic_edits = {{mic, std::nullopt}, {mic2, MicLineChange{"mine", 3500, 4000}}, {mark, std::nullopt}};
  ASSERT_TRUE(rewrite(0, changes));
  const auto now = lines();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].text, "my words");
  EXPECT_EQ(now[1].text, "my words");
  // Still the stored start, not the 3500 of the planned cut.
  EXPECT_EQ(now[1].start_ms, 3000);
  EXPECT_EQ(now[2].id, mark);
}

TEST_F(RewriteSegments, AFailingInsertRollsEverythingBack) {
  const auto a = line("system", "Them", 1000, 2000, "first");
  const auto b = line("system", "Them", 2000, 3000, "second");
  const auto mic = line("mic", "You", 1000, 2000, "echo");
  // The trigger lets "fine" through and refuses "boom", so the rewrite fails with part of its work
  // done. In SQLite, RAISE(ABORT) undoes only the failing statement and leaves the transaction
  // open; the earlier changes disappear only if the code rolls back itself.
  ASSERT_TRUE(db::execute(conn(),
                          "CREATE TRIGGER refuse_boom BEFORE INSERT ON segments WHEN NEW.text = 'boom' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  const auto before = lines();
  RefineChanges changes;
  changes.kept_line_speakers = {{a, "Speaker 1"}};
  changes.inserts = {{"Speaker 1", "fine", 2000, 2500, SegmentSource::System, {}},
                     {"Speaker 2", "boom", 2500, 3000, SegmentSource::System, {}}};
  changes.mic_edits = {{mic, std::nullopt}};
  auto failed = rewrite(0, changes);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("refused"), std::string::npos) << failed.error().message();
  // Compares whole rows, so a relabelled speaker left behind would show even though the count is
  // right.
  EXPECT_EQ(lines(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM segments WHERE meeting_id = ?1", kId), 3);
  (void)b;
  auto guard = store::db(meetings_db());
  ASSERT_TRUE(guard);
  // Checked on the connection the rewrite used: a transaction left open there would carry over
  // into later work on it.
  EXPECT_FALSE(guard->get()->conn.in_transaction());
}

TEST_F(RewriteSegments, AFailedSearchRebuildStillCountsAsWritten) {
  line("system", "Them", 1000, 2000, "old");
  auto queue = std::make_shared<sync::capture::ChangeQueue>();
  {
    auto guard = store::db(meetings_db());  // the code's own connection is open, so its schema is not made again
    ASSERT_TRUE(guard) << guard.error();
    // The queue has to be attached before the rewrite for its change to arrive there.
    guard->get()->sync = queue;
  }
  // Without this table the search row cannot be rebuilt, while the segments themselves can still
  // be written.
  ASSERT_TRUE(db::execute(conn(), "DROP TABLE meeting_fts"));
  RefineChanges changes;
  changes.inserts = {{"Speaker 1", "new", 1000, 2000, SegmentSource::System, {}}};
  auto done = rewrite(0, changes);
  // The result is a success that carries the search error beside it: the new rows stay, and the
  // caller can still learn that the search row is out of date.
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->reindex_error);
  const auto queued = queue->take_all();
  ASSERT_EQ(queued.size(), 1u) << "sync hears of the replaced rows all the same";
  EXPECT_EQ(queued[0].key, std::string("meeting:") + kId);
  // Replacing lines is queued as a change to the meeting, not as its removal.
  EXPECT_FALSE(queued[0].deletion());
  const auto now = lines();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].text, "new");
}

TEST(StoreResultToText, GivesTheDisplayText) {
  EXPECT_TRUE(store_result_to_text(store::Result<void>{}));
  const store::Result<void> failed = std::unexpected(store::MeetingStoreError{store::MeetingStoreError::Kind::MeetingNotFound, "x"});
  // The error side is now plain text, with the meeting's id worked into the message.
  EXPECT_EQ(store_result_to_text(failed).error(), "meeting x does not exist");
}

}  // namespace
}  // namespace vorbellix::meeting::refine
