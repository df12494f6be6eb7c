// The scratchpad notes commands.
#include "fixture.hpp"

#include "core/json.hpp"

namespace vorbellix::history::testing {
namespace {

using core::json::Json;

class Notes : public HistoryFixture {
 protected:
  // Takes two commands, because create_note stores an empty body and the text arrives with the
  // save. Both steps use the clock's current time, so a test sets the clock before calling this.
  std::int64_t note(const std::string& body) {
    const auto id = run("create_note")->get<std::int64_t>();
    EXPECT_TRUE(run("save_note", {{"id", id}, {"body", body}}));
    return id;
  }
  std::vector<std::string> bodies(const Json& args = Json::object()) {
    std::vector<std::string> out;
    auto a = run("list_notes", args);
    // Tells a failed command from one that rightly lists nothing, as with limit 0; both return an
    // empty vector.
    EXPECT_TRUE(a) << a.error();
    if (a)
      for (const auto& n : *a) out.push_back(n["body"].get<std::string>());
    return out;
  }
};

TEST_F(Notes, CreateStampsLocalTimeAndDayAndRemembersTheNote) {
  // 23:30:00.12 local in a zone two hours east of UTC.
  clock_->set_ms(1741987800120);  // 2025-03-14T21:30:00.12Z
  auto created = run("create_note");
  ASSERT_TRUE(created);
  const auto id = created->get<std::int64_t>();
  auto got = run("get_note", {{"id", id}});
  ASSERT_TRUE(got);
  // 21:30:00.12 UTC plus two hours is 23:30:00.120, still on 14 March. The fraction is written
  // with three digits.
  EXPECT_EQ(core::json::compact(*got), R"({"id":)" + std::to_string(id) +
                                           R"(,"created_at":"2025-03-14T23:30:00.120+02:00",)"
                                           R"("updated_at":"2025-03-14T23:30:00.120+02:00","day":"2025-03-14","body":""})");
  // The id starts with the creation time in milliseconds as 12 hex digits: 1741987800120 is
  // 0x019596906438.
  EXPECT_EQ(sync_id_of("notes", id).substr(0, 13), "01959690-6438");
  EXPECT_EQ(settings_saves_, 1);
  ASSERT_TRUE(last_saved_);
  // The new id must show in both places: the settings handed to the save callback and the shared
  // settings behind the lock.
  EXPECT_EQ(last_saved_->scratchpad.last_note_id, std::optional<std::int64_t>(id));
  EXPECT_EQ(settings_.lock().value()->scratchpad.last_note_id, std::optional<std::int64_t>(id));
  EXPECT_TRUE(queue_->pending().empty());  // an empty note reaches sync with its first save
}

TEST_F(Notes, ListLeavesOutBlankNotesAndSearchesBodies) {
  // Never saved, so its body stays empty. The list leaves it out, but get_note still finds it at
  // the end of the test.
  const auto empty = run("create_note")->get<std::int64_t>();
  note("   ");
  note("\n\n");
  note("Buy MILK");
  note("call_back Anna");
  note("callXback Bob");
  note("50% done");
  // A body of spaces counts as blank while one of two newlines does not, so "\n\n" is the last
  // item of the full list. The search text works as a pattern in which an underscore matches one
  // character, as in SQL LIKE, so "call_back" also finds "callXback".
  struct Case {
    const char* name;
    Json args;
    std::vector<std::string> bodies;
  } cases[] = {
      {"blank notes are left out, newest first", Json::object(),
       {"50% done", "callXback Bob", "call_back Anna", "Buy MILK", "\n\n"}},
      {"white-space search is no search", {{"search", "  \t "}},
       {"50% done", "callXback Bob", "call_back Anna", "Buy MILK", "\n\n"}},
      {"search is trimmed and ignores ASCII case", {{"search", "  milk "}}, {"Buy MILK"}},
      {"underscore stands for any character", {{"search", "call_back"}}, {"callXback Bob", "call_back Anna"}},
      {"limit 0", {{"limit", 0}}, {}},
      {"limit 2", {{"limit", 2}}, {"50% done", "callXback Bob"}},
  };
  for (const auto& c : cases) EXPECT_EQ(bodies(c.args), c.bodies) << c.name;
  auto blank = run("get_note", {{"id", empty}});
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)["body"], "");
}

TEST_F(Notes, ListOrdersByDayThenIdAndStopsAt200) {
  // Two days back, so this note gets the day 2025-03-13 and sorts behind both of today's notes.
  clock_->set_ms(kNowMs - 2 * 86'400'000);
  const auto older_day = note("older day");
  clock_->set_ms(kNowMs);
  const auto first = note("first today");
  const auto second = note("second today");
  auto a = run("list_notes");
  ASSERT_TRUE(a);
  std::vector<std::int64_t> ids;
  for (const auto& n : *a) ids.push_back(n["id"].get<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{second, first, older_day}));

  // Written by SQL to skip the commands. With the three notes above there are 213 that could be
  // listed, and without a limit argument the command stops at 200.
  for (int i = 0; i < 210; ++i) {
    ASSERT_TRUE(sqlite::execute(conn(), "INSERT INTO notes (created_at, updated_at, day, body) VALUES ('t', 't', '2020-01-01', 'x')"));
  }
  EXPECT_EQ(run("list_notes")->size(), 200u);
}

TEST_F(Notes, SaveAndDeleteQueueForSyncAndMissingIdsAreFine) {
  const auto id = note("hello");
  // Read now, because the sync id can no longer be looked up once the note is deleted below.
  const std::string key = "note:" + sync_id_of("notes", id);
  // Drops what creating the note queued, so the next drain holds the second save alone.
  queue_->take_all();
  // Moves the clock so that updated_at, at 14:00:01.500, can be told from created_at, which must
  // stay at 14:00:00.
  clock_->advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(run("save_note", {{"id", id}, {"body", "hello again"}}));
  const auto saved = queue_->take_all();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].key, key);
  ASSERT_EQ(saved[0].records.size(), 1u);
  const auto data = core::json::parse(saved[0].records[0].envelope.data);
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["body"], "hello again");
  EXPECT_EQ((*data)["updated_at"], "2025-03-15T14:00:01.500+02:00");
  EXPECT_EQ((*data)["created_at"], "2025-03-15T14:00:00+02:00");

  // An unknown id is answered with null, not an error, and must queue nothing; otherwise sync
  // would hear of a note that never existed.
  EXPECT_EQ(core::json::compact(*run("save_note", {{"id", 999}, {"body", "x"}})), "null");
  EXPECT_EQ(core::json::compact(*run("delete_note", {{"id", 999}})), "null");
  EXPECT_TRUE(queue_->pending().empty());

  EXPECT_EQ(core::json::compact(*run("delete_note", {{"id", id}})), "null");
  EXPECT_EQ(queued_keys(), std::vector<std::string>{key + " deleted"});
  EXPECT_EQ(core::json::compact(*run("get_note", {{"id", id}})), "null");
}

TEST_F(Notes, PoisonedSettingsLockLeavesTheNoteWritten) {
  // Poisons the lock: the guard is destroyed while the exception unwinds through its scope.
  try {
    auto g = settings_.lock();
    throw std::runtime_error("a holder died");
  } catch (const std::runtime_error&) {
  }
  // The note is written before the settings are touched, so the command reports an error although
  // the row stays.
  EXPECT_EQ(run("create_note").error(), "settings lock poisoned");
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 1);
  EXPECT_EQ(settings_saves_, 0);
}

TEST_F(Notes, BadArgumentsAreRefused) {
  // Only the start of each message is compared, so details after the colon may vary. 4294967296 is
  // 2^32, one more than an unsigned 32-bit limit can hold. 1.0 is refused as an id even though it
  // is whole, because JSON text with a decimal point is read as a floating-point number.
  struct Case {
    const char* command;
    Json args;
    const char* prefix;
  } cases[] = {
      {"save_note", {{"body", "x"}}, "invalid args `id` for command `save_note`: command save_note missing required key id"},
      {"save_note", {{"id", 1}}, "invalid args `body` for command `save_note`: command save_note missing required key body"},
      {"list_notes", {{"limit", 4294967296}}, "invalid args `limit` for command `list_notes`: "},
      {"list_notes", {{"limit", 2.5}}, "invalid args `limit` for command `list_notes`: "},
      {"get_note", {{"id", 1.0}}, "invalid args `id` for command `get_note`: "},
  };
  for (const auto& c : cases) {
    auto a = run(c.command, c.args);
    ASSERT_FALSE(a) << c.command;
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    EXPECT_EQ(a.error().rfind(c.prefix, 0), 0u) << a.error();
  }
}

}  // namespace
}  // namespace vorbellix::history::testing
