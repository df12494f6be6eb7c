// Reading dictations back: the column rules, the applied object and the two reads by id.
#include "history/entries.hpp"

#include "fixture.hpp"

namespace vorbellix::history::testing {
namespace {

class Entries : public HistoryFixture {};

// Each case puts one value straight into a column with SQL, bypassing the normal writes, and reads
// the row with get_entry. A value of the wrong type does not fail the read: required text becomes
// empty, the injected flag becomes false and optional columns become missing. For audio_ms the
// limit is 4294967295, the largest unsigned 32-bit value, so 4294967296 reads as missing rather
// than wrapping to 0.
TEST_F(Entries, ColumnRulesDecideEachValue) {
  // Balanced brackets, 200 arrays deep: the read has to answer this with an absent value, not with
  // an error or an exhausted stack.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Bound as views: they outlive the table.
  const sqlite::Blob two_bytes{1, 2}, hi{'h', 'i'}, a{'A'}, m{'m'}, braces{'{', '}'};
  // In the broken UTF-8 case, C3 opens a two-byte sequence but 28 is a plain parenthesis and no
  // continuation byte, so C3 turns into U+FFFD, written EF BF BD, and the parenthesis survives.
  struct Case {
    const char* name;
    const char* column;
    sqlite::Arg value;
    std::function<void(const HistoryEntry&)> check;  // nullptr: the read fails
  } cases[] = {
      {"integer cost reads as a real", "cost_usd", std::int64_t{2},
       [](const HistoryEntry& e) { EXPECT_EQ(e.cost_usd, std::optional<double>(2.0)); }},
      {"applied {} is absent, not an error", "applied", "{}",
       [](const HistoryEntry& e) { EXPECT_FALSE(e.applied.has_value()); }},
      {"applied not JSON is absent", "applied", "dictionary: 3",
       [](const HistoryEntry& e) { EXPECT_FALSE(e.applied.has_value()); }},
      {"applied with both members", "applied", R"({"dictionary":3,"transforms":["clean"]})",
       [](const HistoryEntry& e) { EXPECT_EQ(e.applied, (Applied{3, {"clean"}})); }},
      {"largest audio_ms", "audio_ms", std::int64_t{4294967295},
       [](const HistoryEntry& e) { EXPECT_EQ(e.audio_ms, std::optional<std::uint32_t>(4294967295u)); }},
      {"negative audio_ms is missing", "audio_ms", std::int64_t{-1},
       [](const HistoryEntry& e) { EXPECT_EQ(e.audio_ms, std::nullopt); }},
      {"audio_ms past 32 bits is missing", "audio_ms", std::int64_t{4294967296},
       [](const HistoryEntry& e) { EXPECT_EQ(e.audio_ms, std::nullopt); }},
      {"text in audio_ms is missing", "audio_ms", "long",
       [](const HistoryEntry& e) { EXPECT_EQ(e.audio_ms, std::nullopt); }},
      {"a real in audio_ms is missing", "audio_ms", 1.5,
       [](const HistoryEntry& e) { EXPECT_EQ(e.audio_ms, std::nullopt); }},
      {"text in a real column is missing", "cost_usd", "cheap",
       [](const HistoryEntry& e) { EXPECT_EQ(e.cost_usd, std::nullopt); }},
      {"a blob in a real column is missing", "cost_usd", sqlite::Arg(two_bytes),
       [](const HistoryEntry& e) { EXPECT_EQ(e.cost_usd, std::nullopt); }},
      {"text in injected_ok reads as false", "injected_ok", "yes",
       [](const HistoryEntry& e) { EXPECT_FALSE(e.injected_ok); }},
      {"a blob raw_text reads as empty text", "raw_text", sqlite::Arg(hi),
       [](const HistoryEntry& e) { EXPECT_EQ(e.raw_text, ""); }},
      {"a blob created_at reads as empty text", "created_at", sqlite::Arg(a),
       [](const HistoryEntry& e) { EXPECT_EQ(e.created_at, ""); }},
      {"a blob in an optional text column is missing", "mode_id", sqlite::Arg(m),
       [](const HistoryEntry& e) { EXPECT_EQ(e.mode_id, std::nullopt); }},
      {"a blob applied is absent", "applied", sqlite::Arg(braces),
       [](const HistoryEntry& e) { EXPECT_FALSE(e.applied.has_value()); }},
      {"broken UTF-8 in a text column reads with U+FFFD", "mode_id", "\xC3\x28",
       [](const HistoryEntry& e) { EXPECT_EQ(e.mode_id, std::optional<std::string>("\xEF\xBF\xBD(")); }},
      {"applied holding a number beyond a double is absent", "applied", R"({"dictionary":1e400,"transforms":[]})",
       [](const HistoryEntry& e) { EXPECT_FALSE(e.applied.has_value()); }},
      {"applied nested too deep is absent", "applied", deep,
       [](const HistoryEntry& e) { EXPECT_FALSE(e.applied.has_value()); }},
  };
  for (const auto& c : cases) {
    const auto id = insert({});
    // A column name cannot be a bound parameter, so it is joined into the SQL from the fixed table
    // above; the value is bound and reaches SQLite with its own type.
    ASSERT_TRUE(sqlite::execute(conn(), std::string("UPDATE entries SET ") + c.column + " = ?1 WHERE id = ?2",
                                {c.value, id}));
    auto e = db::get_entry(h(), id);
    if (!c.check) {
      ASSERT_FALSE(e) << c.name;
      EXPECT_EQ(e.error().message().rfind("history database error: ", 0), 0u) << c.name;
      continue;
    }
    // The outer layer tells whether the query worked, the inner one whether the row exists; both
    // must hold before the double dereference.
    ASSERT_TRUE(e) << c.name << ": " << e.error().message();
    ASSERT_TRUE(e->has_value()) << c.name;
    c.check(**e);
  }
}

// One odd value must not cost the rest of the list. The odd row sits between two ordinary ones, so
// a listing that stopped at it or skipped it would return fewer than three ids.
TEST_F(Entries, ARowWithAValueOfTheWrongStorageClassStaysListed) {
  const sqlite::Blob odd_bytes{0xff, 0x00};
  struct Case {
    const char* name;
    const char* column;
    sqlite::Arg value;
  } cases[] = {
      {"a blob raw_text", "raw_text", sqlite::Arg(odd_bytes)},
      {"text in cost_usd", "cost_usd", "cheap"},
      {"text in injected_ok", "injected_ok", "yes"},
      {"text in audio_ms", "audio_ms", "long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of the previous case are removed, or the second case would list six ids instead of
    // three.
    ASSERT_TRUE(sqlite::execute(conn(), "DELETE FROM entries"));
    const auto before = insert({.raw_text = "before"});
    const auto odd = insert({.raw_text = "odd"});
    const auto after = insert({.raw_text = "after"});
    ASSERT_TRUE(sqlite::execute(conn(), std::string("UPDATE entries SET ") + c.column + " = ?1 WHERE id = ?2",
                                {c.value, odd}));
    auto rows = load_rows(h(), std::nullopt, 50, 0);
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::int64_t> ids;
    for (const auto& e : *rows) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{after, odd, before}));
  }
}

// Finding nothing counts as success with an empty inner value, so callers can tell it from a
// database error.
TEST_F(Entries, ReadsByIdAnswerNoneForMissingRowsAndRecordings) {
  const auto without = insert({});
  const auto with = insert({.audio = std::string("RIFF"), .audio_format = "wav", .audio_ms = 1200});
  auto missing = db::get_entry(h(), 999);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  auto plain = db::get_entry(h(), without);
  ASSERT_TRUE(plain && *plain);
  EXPECT_FALSE((*plain)->has_audio);
  // The row exists here but has no recording, so an empty answer does not prove that the id is
  // unknown.
  auto none = db::get_entry_audio(h(), without);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto kept = db::get_entry(h(), with);
  ASSERT_TRUE(kept && *kept);
  EXPECT_TRUE((*kept)->has_audio);
  EXPECT_EQ((*kept)->audio_ms, std::optional<std::uint32_t>(1200));
  auto bytes = db::get_entry_audio(h(), with);
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ(std::string((*bytes)->begin(), (*bytes)->end()), "RIFF");
}

// Two forms are accepted: an object holding both members in either order, where an extra one is
// ignored, and an array of exactly the count and the names. A text that breaks the rules gives no
// value at all, so a lone dictionary count of 3 does not become 3 with an empty list. A repeated
// member is refused instead of letting the first or last win, and the count must be a whole number
// that fits 32 bits unsigned.
TEST(ParseApplied, ReadsBothWrittenFormsAndNothingElse) {
  struct Row {
    const char* name;
    const char* text;
    std::optional<Applied> want;
  } rows[] = {
      {"object, members in the other order and one more",
       R"({"transforms":["clean","emoji"],"extra":{"x":[1]},"dictionary":4})", Applied{4, {"clean", "emoji"}}},
      {"array of the count and the names", R"( [2, ["clean"]] )", Applied{2, {"clean"}}},
      {"white space around", " \t\n{\"dictionary\":0,\"transforms\":[]}\r\n", Applied{0, {}}},
      {"dictionary alone", R"({"dictionary":3})", std::nullopt},
      {"a member named twice", R"({"dictionary":1,"dictionary":2,"transforms":[]})", std::nullopt},
      {"negative count", R"({"dictionary":-1,"transforms":[]})", std::nullopt},
      {"fractional count", R"({"dictionary":1.5,"transforms":[]})", std::nullopt},
      {"count past 32 bits", R"({"dictionary":4294967296,"transforms":[]})", std::nullopt},
      {"a name that is not text", R"({"dictionary":1,"transforms":[1]})", std::nullopt},
      {"array of three", R"([1,[],2])", std::nullopt},
      {"trailing characters", R"({"dictionary":1,"transforms":[]} x)", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(parse_applied(r.text), r.want) << r.name;
}

TEST_F(Entries, NewestRowsComeFirstWithTiesByTheLargerId) {
  // Both noon rows share this exact text, which leaves the id to decide their order.
  const std::string same = utc_text(kNowMs);
  const auto older = insert({.created_at = days_ago(1), .raw_text = "older"});
  const auto first = insert({.created_at = same, .raw_text = "first at noon"});
  const auto second = insert({.created_at = same, .raw_text = "second at noon", .polished_text = "Second at noon."});
  auto rows = load_rows(h(), std::nullopt, 10, 0);
  ASSERT_TRUE(rows);
  std::vector<std::int64_t> ids;
  for (const auto& e : *rows) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{second, first, older}));
  // With a limit of one, sorting has to happen before the cut; the row kept is the later of the
  // two tied ones.
  auto newest = load_rows(h(), std::nullopt, 1, 0);
  ASSERT_TRUE(newest && newest->size() == 1u);
  EXPECT_EQ(newest->front().polished_text, std::optional<std::string>("Second at noon."));
}

// The text is a fixed opening for the variant followed by the detail passed in, unchanged.
TEST(HistoryErrorText, EachVariantHasItsSentence) {
  EXPECT_EQ(db::history_error_text(HistoryError::io("Permission denied")),
            "could not create the history directory: Permission denied");
  // 281474976710656 is 2 to the power of 48, one more than 48 bits can hold. The sentence is just
  // passed through here; no id is generated.
  EXPECT_EQ(db::history_error_text(HistoryError::sync_id("invalid id: 281474976710656 ms does not fit 48 bits")),
            "could not make a sync id: invalid id: 281474976710656 ms does not fit 48 bits");
  // The result carries the wrapped message but does not name the error kind.
  EXPECT_EQ(db::history_error_text(HistoryError::from_db(sqlite::DbError::wrapper(sqlite::DbErrorKind::Sqlite, "disk I/O error"))),
            "history database error: disk I/O error");
}

}  // namespace
}  // namespace vorbellix::history::testing
