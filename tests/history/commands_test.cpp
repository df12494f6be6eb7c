// The history view's commands through the command seam, over a generated database.
#include "core/log.hpp"
#include "core/json.hpp"
#include "fixture.hpp"
#include "history/entries.hpp"

namespace vorbellix::history::testing {
namespace {

namespace fs = std::filesystem;
using core::json::Json;

// Queued keys with the keys of each run of one kind sorted: the order of rows within one capture
// is not fixed, the order of the captures is.
std::vector<std::string> sorted_runs(std::vector<std::string> keys) {
  auto kind = [](const std::string& k) { return k.substr(0, k.find(':')); };
  // Each turn takes one run, from i up to but not including j, and sorts it in place:
  // {dictation:b, dictation:a, note:c} becomes {dictation:a, dictation:b, note:c}. Runs of one
  // kind that are split by another stay apart, so kinds queued in the wrong order still fail the
  // comparison. The key at i matches itself, so j always moves on.
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i;
    while (j < keys.size() && kind(keys[j]) == kind(keys[i])) ++j;
    std::sort(keys.begin() + static_cast<std::ptrdiff_t>(i), keys.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
  }
  return keys;
}

class Commands : public HistoryFixture {
 protected:
  // A failed answer or one that is no array gives an empty list, so a test that expects no rows
  // has to assert success first.
  std::vector<std::int64_t> ids_of(const commands::Answer& a) {
    std::vector<std::int64_t> ids;
    if (a && a->is_array())
      for (const auto& e : *a) ids.push_back(e["id"].get<std::int64_t>());
    return ids;
  }
};

TEST_F(Commands, QueryOrdersNewestFirstAndPagesWithLimitAndOffset) {
  std::vector<std::int64_t> ids;
  // ids[0] is an hour old and ids[59] one minute; the two rows after the loop share the time
  // kNowMs, so only their ids can order them.
  for (int i = 0; i < 60; ++i) ids.push_back(insert({.created_at = utc_text(kNowMs - (60 - i) * 60'000)}));
  const auto same1 = insert({.created_at = utc_text(kNowMs)});
  const auto same2 = insert({.created_at = utc_text(kNowMs)});
  // Offset 2 skips same2 and same1, hence ids[59] and ids[58]; the whole table has 60 + 2 = 62
  // rows.
  struct Case {
    const char* name;
    Json args;
    std::vector<std::int64_t> first;  // leading ids expected
    std::size_t size;
  } cases[] = {
      {"no arguments: 50, newest first, equal times by id", Json::object(), {same2, same1, ids[59]}, 50},
      {"limit and offset", {{"limit", 2}, {"offset", 2}}, {ids[59], ids[58]}, 2},
      {"limit 0", {{"limit", 0}}, {}, 0},
      {"offset past the end", {{"offset", 1000}}, {}, 0},
      {"no upper bound on the limit", {{"limit", 100000}}, {same2}, 62},
      {"null arguments read as absent", {{"search", nullptr}, {"limit", nullptr}}, {same2}, 50},
  };
  for (const auto& c : cases) {
    auto a = run("query_history", c.args);
    ASSERT_TRUE(a) << c.name << ": " << a.error();
    const auto got = ids_of(a);
    EXPECT_EQ(got.size(), c.size) << c.name;
    // Compares the leading ids only; min keeps the range inside an answer shorter than expected,
    // which the size check above reports.
    EXPECT_EQ(std::vector<std::int64_t>(got.begin(), got.begin() + std::min(got.size(), c.first.size())), c.first)
        << c.name;
  }
}

TEST_F(Commands, SearchMatchesTextLiterallyIgnoringAsciiCase) {
  // In SQL LIKE `%` and `_` are wildcards: "50%" would also find "500 words" and "user_id" would
  // find "userXid". The rows with those texts are there to catch a search that takes them so.
  const auto half = insert({.raw_text = "Prices are 50% off today"});
  const auto five_hundred = insert({.raw_text = "I wrote 500 words"});
  const auto snake = insert({.raw_text = "rename user_id"});
  const auto userxid = insert({.raw_text = "the userXid field"});
  // SQLite folds the case of ASCII letters only, so `hello,` finds this row and `ZÜRICH` does not.
  const auto polished = insert({.raw_text = "umm hello", .polished_text = "Hello, Zürich"});
  const auto slash = insert({.raw_text = "path C:\\temp"});
  struct Case {
    const char* name;
    const char* search;
    std::vector<std::int64_t> ids;  // newest first
  } cases[] = {
      {"percent is a percent sign", "50%", {half}},
      {"underscore is an underscore", "user_id", {snake}},
      {"backslash is a backslash", "C:\\t", {slash}},
      {"ASCII case is ignored", "PRICES", {half}},
      {"polished text is searched", "hello,", {polished}},
      {"non-ASCII case is not folded", "ZÜRICH", {}},
      {"empty search matches everything", "", {slash, polished, userxid, snake, five_hundred, half}},
  };
  for (const auto& c : cases) {
    auto a = run("query_history", {{"search", c.search}});
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(ids_of(a), c.ids) << c.name;
  }
}

// A row holding bytes that are not UTF-8 (written by an older build or another tool) is answered
// with U+FFFD in their place, beside its neighbours.
TEST_F(Commands, ARowThatIsNotUtf8IsReadWithReplacementsAndKeepsItsNeighbours) {
  insert({.created_at = utc_text(kNowMs - 2000), .raw_text = "before"});
  const auto bad = insert({.created_at = utc_text(kNowMs - 1000), .raw_text = "x", .app_bundle_id = "com.example.app"});
  insert({.created_at = utc_text(kNowMs), .raw_text = "after"});
  // A cast from a blob to TEXT keeps the bytes unchecked, which puts invalid UTF-8 into the
  // columns. The number 1e400 is beyond the range of a double, so reading the latency has to cope
  // with that too.
  ASSERT_TRUE(sqlite::execute(conn(), "UPDATE entries SET raw_text = CAST(X'636166E920776F7264' AS TEXT), "
                                      "latency_ms_json = '{\"stt\": 1e400}', app_bundle_id = CAST(X'FF' AS TEXT) "
                                      "WHERE id = ?1", {bad}));
  ASSERT_TRUE(run("create_note"));
  const auto note = run("create_note")->get<std::int64_t>();
  ASSERT_TRUE(run("save_note", {{"id", note}, {"body", "note"}}));
  ASSERT_TRUE(sqlite::execute(conn(), "UPDATE notes SET body = CAST(X'6E6F74E9' AS TEXT) WHERE id = ?1", {note}));
  struct Row {
    const char* command;
    std::function<void(const Json&)> check;
  };
  const Row rows[] = {
      {"query_history",
       [&](const Json& a) {
         ASSERT_EQ(a.size(), 3u);
         EXPECT_EQ(a[0]["raw_text"], "after");
         EXPECT_EQ(a[1]["raw_text"], "caf\xEF\xBF\xBD word");
         EXPECT_EQ(a[1]["app_bundle_id"], "\xEF\xBF\xBD");
         EXPECT_EQ(a[2]["raw_text"], "before");
       }},
      {"list_notes",
       [](const Json& a) {
         // create_note ran twice above, yet one row is expected: the note that was given a body.
         ASSERT_EQ(a.size(), 1u);
         EXPECT_EQ(a[0]["body"], "not\xEF\xBF\xBD");
       }},
      {"insights", [](const Json& a) { EXPECT_EQ(a["total_dictations"], 3); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    auto a = run(r.command);
    ASSERT_TRUE(a) << a.error();
    r.check(*a);
    // The dump of nlohmann::json throws on invalid UTF-8 by default, so writing out the whole
    // answer also covers members the checks above leave out.
    EXPECT_NO_THROW(core::json::compact(*a));
  }
}

TEST_F(Commands, EntryObjectHasItsMembersInOrder) {
  const auto id = insert({.raw_text = "raw", .audio = std::string(10, 'a'), .audio_format = "aac", .audio_ms = 900});
  // `applied` is stored as JSON text but has to be answered as an object, not as a string.
  ASSERT_TRUE(sqlite::execute(conn(), "UPDATE entries SET applied = ?1, cost_usd = 0.25 WHERE id = ?2",
                              {R"({"dictionary":2,"transforms":["clean"]})", id}));
  auto a = run("query_history");
  ASSERT_TRUE(a);
  // Comparing the text fixes the order of the members too, and shows that absent values are
  // written as null and that has_audio stands in for the recording itself.
  EXPECT_EQ(core::json::compact((*a)[0]),
            R"({"id":)" + std::to_string(id) +
                R"(,"created_at":"2025-03-15T12:00:00+00:00","mode_id":null,"app_bundle_id":null,"language":null,)"
                R"("raw_text":"raw","polished_text":null,"stt_provider":null,"stt_model":null,"llm_provider":null,)"
                R"("llm_model":null,"latency_ms_json":null,"cost_usd":0.25,"injected_ok":false,"audio_ms":900,)"
                R"("audio_format":"aac","has_audio":true,"applied":{"dictionary":2,"transforms":["clean"]}})");
}

TEST_F(Commands, BadArgumentsAreRefusedBeforeHistoryIsTouched) {
  // With history gone, a command that looked at it before its arguments would answer "history is
  // unavailable" instead.
  drop_history();
  struct Case {
    const char* command;
    Json args;
    const char* answer;
  } cases[] = {
      {"query_history", {{"limit", -1}}, "invalid args `limit` for command `query_history`: "},
      {"query_history", {{"offset", 1.5}}, "invalid args `offset` for command `query_history`: "},
      {"query_history", {{"search", 5}}, "invalid args `search` for command `query_history`: "},
      {"delete_history_entry", Json::object(),
       "invalid args `id` for command `delete_history_entry`: command delete_history_entry missing required key id"},
      {"export_history_audio", {{"id", "7"}}, "invalid args `id` for command `export_history_audio`: "},
  };
  for (const auto& c : cases) {
    auto a = run(c.command, c.args);
    ASSERT_FALSE(a) << c.command;
    // rfind at position 0 tests the start only, since most rows leave the detail after the colon
    // open.
    EXPECT_EQ(a.error().rfind(c.answer, 0), 0u) << a.error();
  }
}

TEST_F(Commands, AbsentHistoryAnswersEachCommandsTextOrDefault) {
  drop_history();
  // The audio totals, the two note reads and the insights succeed with an empty answer when
  // history is absent; the others fail. Two audio commands word it "not available", and the table
  // pins that text as it is.
  struct Case {
    const char* command;
    Json args;
    std::string answer;  // a JSON text for a success, else the message
    bool ok;
  } cases[] = {
      {"query_history", Json::object(), "history is unavailable", false},
      {"delete_history_entry", {{"id", 1}}, "history is unavailable", false},
      {"clear_history", Json::object(), "history is unavailable", false},
      {"purge_history", Json::object(), "history is unavailable", false},
      {"history_audio_stats", Json::object(), R"({"bytes":0,"entries":0})", true},
      {"clear_history_audio", Json::object(), "history is not available", false},
      {"paste_last", Json::object(), "history is unavailable", false},
      {"export_history_audio", {{"id", 1}}, "history is not available", false},
      {"delete_local_data", Json::object(), "history is unavailable", false},
      {"list_notes", Json::object(), "[]", true},
      {"create_note", Json::object(), "history is unavailable", false},
      {"save_note", {{"id", 1}, {"body", "x"}}, "history is unavailable", false},
      {"delete_note", {{"id", 1}}, "history is unavailable", false},
      {"get_note", {{"id", 1}}, "null", true},
      {"insights", Json::object(),
       R"({"total_dictations":0,"total_words":0,"average_wpm":null,"streak_weeks":0,"words_per_day":[],)"
       R"("top_apps":[],"latency_p50_ms":null,"latency_p95_ms":null,"spend_this_month":[],)"
       R"("spend_this_month_total":0.0})",
       true},
  };
  for (const auto& c : cases) {
    auto a = run(c.command, c.args);
    // Has to be an ASSERT: the next line reads the value or the error according to c.ok, and
    // reading the wrong one is undefined.
    ASSERT_EQ(a.has_value(), c.ok) << c.command;
    EXPECT_EQ(c.ok ? core::json::compact(*a) : a.error(), c.answer) << c.command;
  }
}

TEST_F(Commands, PoisonedHistoryLockAnswersTheSameForEveryCommand) {
  // The exception leaves the block while the guard is alive, so unwinding releases the lock in a
  // way that marks it poisoned.
  try {
    auto g = history_.lock();
    throw std::runtime_error("a holder died");
  } catch (const std::runtime_error&) {
  }
  // Commands that have a default without history, such as list_notes and insights, must fail here
  // too: a poisoned lock is not the same as absent history.
  for (const char* name : {"query_history", "clear_history", "purge_history", "history_audio_stats",
                           "clear_history_audio", "paste_last", "delete_local_data", "list_notes", "create_note",
                           "insights"}) {
    auto a = run(name);
    ASSERT_FALSE(a) << name;
    EXPECT_EQ(a.error(), "history lock poisoned") << name;
  }
  // These are given an id: without one delete_history_entry, for example, is refused for its
  // arguments before history is looked at.
  for (const char* name : {"delete_history_entry", "export_history_audio", "delete_note", "get_note"}) {
    auto a = run(name, {{"id", 1}});
    ASSERT_FALSE(a) << name;
    EXPECT_EQ(a.error(), "history lock poisoned") << name;
  }
}

TEST_F(Commands, DeleteEntryQueuesItsDeletion) {
  const auto id = insert({});
  // Read first, since the sync id goes with the row.
  const std::string sid = sync_id_of("entries", id);
  // An id that no row has is answered like a success and queues nothing, so only a real deletion
  // is passed on to sync.
  EXPECT_EQ(core::json::compact(*run("delete_history_entry", {{"id", 12345}})), "null");
  EXPECT_TRUE(queue_->pending().empty());
  EXPECT_EQ(core::json::compact(*run("delete_history_entry", {{"id", id}})), "null");
  EXPECT_EQ(queued_keys(), std::vector<std::string>{"dictation:" + sid + " deleted"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries"), 0);
}

TEST_F(Commands, ClearHistoryEmptiesTheTablesButKeepsNotes) {
  const auto a = insert({});
  const auto b = insert({});
  ASSERT_TRUE(run("create_note"));
  ASSERT_TRUE(conn().exec(
      "INSERT INTO dismissed_corrections VALUES ('teh', 'the', '2025-01-01T00:00:00+00:00');"
      "INSERT INTO term_uses VALUES ('Vorbellix', 2, '2025-01-01T00:00:00+00:00');"));
  const auto keys = std::vector<std::string>{"dictation:" + sync_id_of("entries", a) + " deleted",
                                             "dictation:" + sync_id_of("entries", b) + " deleted"};
  ASSERT_TRUE(run("clear_history"));
  EXPECT_EQ(sorted_runs(queued_keys()), sorted_runs(keys));
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM entries) + (SELECT COUNT(*) FROM dismissed_corrections) + "
                  "(SELECT COUNT(*) FROM term_uses)"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 1);
}

// A statement of the batch that fails used to leave the dictations deleted, the failure answered
// and nothing queued for sync.
TEST_F(Commands, ClearHistoryThatFailsChangesNothing) {
  insert({});
  // A SQLite trigger fires for each row, so term_uses needs one for the delete to be refused.
  ASSERT_TRUE(conn().exec("CREATE TRIGGER keep_terms BEFORE DELETE ON term_uses BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                          "INSERT INTO term_uses VALUES ('Vorbellix', 2, '2025-01-01T00:00:00+00:00');"));
  auto a = run("clear_history");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "history database error: refused");
  // RAISE(ABORT) undoes just its own statement; deletions made before it come back only through a
  // rollback of the whole batch.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries"), 1);
  EXPECT_TRUE(queue_->pending().empty());
}

TEST_F(Commands, AudioStatsCountKeptRecordingsAndClearingDropsThem) {
  core::log::Capture logs;
  EXPECT_EQ(core::json::compact(*run("history_audio_stats")), R"({"bytes":0,"entries":0})");
  EXPECT_EQ(*run("clear_history_audio"), 0);
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "cleared the audio of 0 dictations"));

  insert({.audio = std::string(1000, 'a'), .audio_format = "wav", .audio_ms = 1000});
  insert({.audio = std::string(2500, 'b'), .audio_format = "aac", .audio_ms = 2000});
  insert({});
  // 1,000 + 2,500 bytes; the third row has no recording and counts neither here nor in the 2
  // below.
  EXPECT_EQ(core::json::compact(*run("history_audio_stats")), R"({"bytes":3500,"entries":2})");
  EXPECT_EQ(*run("clear_history_audio"), 2);
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "cleared the audio of 2 dictations"));
  EXPECT_EQ(core::json::compact(*run("history_audio_stats")), R"({"bytes":0,"entries":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries WHERE audio_ms IS NOT NULL OR audio_format IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries"), 3);
  // Dropping audio leaves the dictations in place, so nothing is queued for sync.
  EXPECT_TRUE(queue_->pending().empty());
}

TEST_F(Commands, PasteLastPastesTheNewestText) {
  EXPECT_EQ(run("paste_last").error(), "nothing has been dictated yet");
  insert({.created_at = utc_text(kNowMs - 1000), .raw_text = "older", .polished_text = "Older."});
  // The newer row has no polished text, so the raw text is pasted; the older one shows that time
  // decides, not the presence of a polished text.
  insert({.raw_text = "newest raw"});
  EXPECT_EQ(*run("paste_last"), "newest raw");
  EXPECT_EQ(pasted_, std::vector<std::string>{"newest raw"});

  // The services with a paste that fails, whose message has to reach the caller unchanged. The
  // command is called directly so that it gets this set.
  auto svc = services();
  svc.paste = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("the main thread did not answer within 5s"));
  };
  EXPECT_EQ(commands::paste_last(svc, Json::object()).error(), "the main thread did not answer within 5s");
}

TEST(ExportFileName, LocalDateAndTimeAndTheFormatsExtension) {
  // Declared before the table because its rows only refer to a zone and do not hold one.
  const core::FixedOffsetZone plus_two{std::chrono::hours{2}};
  const core::FixedOffsetZone minus_five{-std::chrono::hours{5}};
  // 12:00 UTC two hours east is 14-00-00, and 02:03:04.5 five hours west is 21-03-04 on the day
  // before, with the fraction dropped. Only the exact text `aac` gives m4a; capitals and no format
  // give wav.
  struct Case {
    const char* name;
    const char* created_at;
    std::optional<std::string> format;
    const core::TimeZone& zone;
    const char* file;
  } cases[] = {
      {"aac two hours east", "2025-03-01T12:00:00+00:00", "aac", plus_two, "Vorbellix 2025-03-01 14-00-00.m4a"},
      {"wav", "2025-03-01T12:00:00+00:00", "wav", plus_two, "Vorbellix 2025-03-01 14-00-00.wav"},
      {"AAC in capitals", "2025-03-01T12:00:00+00:00", "AAC", plus_two, "Vorbellix 2025-03-01 14-00-00.wav"},
      {"no format", "2025-03-01T12:00:00+00:00", std::nullopt, plus_two, "Vorbellix 2025-03-01 14-00-00.wav"},
      {"west across midnight", "2025-03-01T02:03:04.5+00:00", "aac", minus_five, "Vorbellix 2025-02-28 21-03-04.m4a"},
      {"not a date-time", "yesterday", "wav", plus_two, "Vorbellix dictation.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::export_file_name(c.created_at, c.format, c.zone), c.file) << c.name;
}

TEST_F(Commands, ExportWritesTheRecordingWhereTheUserChose) {
  const auto id = insert({.created_at = "2025-03-01T12:00:00+00:00",
                          .audio = std::string("\x00\x01m4a bytes", 11),
                          .audio_format = "aac",
                          .audio_ms = 5});
  const auto silent = insert({});
  const fs::path target = home_.root() / "out" / "existing.m4a";
  // The old contents are longer than the 11 bytes of the recording, so a write that did not
  // truncate the file would leave a tail and fail the comparison.
  vorbellix::testing::write_text(target, "old contents that are longer than the recording");

  // No path stands for a cancelled dialog: the answer is null, not an error, and the file stays as
  // it was.
  dialogs_.answer_save(std::nullopt);
  EXPECT_EQ(core::json::compact(*run("export_history_audio", {{"id", id}})), "null");
  ASSERT_EQ(dialogs_.save_requests.size(), 1u);
  const auto& req = dialogs_.save_requests[0];
  // 14-00-00 for a recording made at 12:00 UTC: the suggested name uses the fixture's local time.
  EXPECT_EQ(req.default_name, "Vorbellix 2025-03-01 14-00-00.m4a");
  EXPECT_EQ(req.title, "");
  ASSERT_EQ(req.filters.size(), 1u);
  EXPECT_EQ(req.filters[0].name, "Audio");
  EXPECT_EQ(req.filters[0].extensions, std::vector<std::string>{"m4a"});
  EXPECT_EQ(vorbellix::testing::read_text(target), "old contents that are longer than the recording");

  core::log::Capture logs;
  dialogs_.answer_save(target);
  EXPECT_EQ(*run("export_history_audio", {{"id", id}}), target.string());
  // The explicit length keeps the zero byte at the front; a plain literal would end there and
  // compare as empty.
  EXPECT_EQ(vorbellix::testing::read_text(target), std::string("\x00\x01m4a bytes", 11));
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "exported 11 bytes of audio"));

  EXPECT_EQ(run("export_history_audio", {{"id", silent}}).error(), "that dictation has no audio");
  EXPECT_EQ(run("export_history_audio", {{"id", 999}}).error(), "that dictation is gone");
  dialogs_.answer_save(home_.root() / "no such folder" / "x.m4a");
  EXPECT_EQ(run("export_history_audio", {{"id", id}}).error(), "No such file or directory");
  auto svc = services();
  svc.dialogs = nullptr;
  EXPECT_EQ(commands::export_history_audio(svc, {{"id", id}}).error(), "the save dialog went away");
}

// ---- deleting all local data ------------------------------------------------------------------------

class FakeMeetings final : public MeetingStore, public MeetingsAccess {
 public:
  FakeMeetings(sync::capture::Handle queue, fs::path root) : queue_(std::move(queue)), root_(std::move(root)) {
    conn_.emplace(std::move(*sqlite::Connection::open_in_memory()));
    (void)conn_->exec(
        "CREATE TABLE meetings (id TEXT PRIMARY KEY, started_at INTEGER NOT NULL, ended_at INTEGER, status TEXT NOT NULL);"
        "CREATE TABLE meeting_fts (meeting_id TEXT, body TEXT);");
  }
  // Leaves the three traces of a meeting that a wipe has to remove: the row, the search row and a
  // folder with a recording. The times are two hours and one hour before kNowMs, in milliseconds.
  void add(const std::string& id, const char* status) {
    (void)sqlite::execute(*conn_, "INSERT INTO meetings VALUES (?1, ?2, ?3, ?4)", {id, kNowMs - 7200000, kNowMs - 3600000, status});
    (void)sqlite::execute(*conn_, "INSERT INTO meeting_fts VALUES (?1, 'words')", {id});
    vorbellix::testing::write_text(meeting_dir(id) / "audio.m4a", "audio");
  }
  std::expected<void, std::string> with_db(
      const std::function<std::expected<void, std::string>(MeetingsAccess&)>& work) override {
    // Fails before the work is called, so nothing in the meetings database is touched.
    if (unavailable) return std::unexpected(std::string("the meetings database is unavailable"));
    return work(*this);
  }
  fs::path meeting_dir(const std::string& id) override { return root_ / "meetings" / id; }
  sqlite::Connection& connection() override { return *conn_; }
  // A null queue means that sync is off. queue_meeting_change reads through the handle, so it may
  // be called only when this holds.
  bool sync_on() override { return queue_ != nullptr; }
  void queue_meeting_change(const std::string& id) override {
    // A change without contents, which the tests read back as "meeting:m-done deleted".
    sync::capture::queue_change(*queue_, sync::capture::CapturedChange{"meeting:" + id, {}});
  }
  std::int64_t count() {
    auto v = sqlite::query_one(*conn_, "SELECT COUNT(*) FROM meetings", {}, [](const sqlite::Row& r) { return r.get<std::int64_t>(0); });
    // The first star opens the result, the second the optional row; COUNT(*) has one row even for
    // an empty table.
    return **v;
  }
  bool unavailable = false;

 private:
  sync::capture::Handle queue_;
  fs::path root_;
  std::optional<sqlite::Connection> conn_;
};

class DeleteLocalData : public HistoryFixture {
 protected:
  // Hands the history's own queue to the fake, so the keys of meetings, dictations and notes land
  // in one list whose order can be checked. The base runs first, as the fake takes its queue and
  // home.
  void SetUp() override {
    HistoryFixture::SetUp();
    meetings_ = std::make_unique<FakeMeetings>(queue_, home_.data_home() / "profile");
  }
  commands::Answer wipe() {
    auto svc = services();
    svc.meetings = meetings_.get();
    return commands::delete_local_data(svc, Json::object());
  }
  std::unique_ptr<FakeMeetings> meetings_;
};

TEST_F(DeleteLocalData, QueuesTheMeetingThenDictationsThenNotes) {
  meetings_->add("m-done", "ready");
  meetings_->add("m-live", "recording");
  // Built in the order the wipe has to follow. m-live has no key here: a meeting that is still
  // recording is left alone, with its row and folder.
  std::vector<std::string> want{"meeting:m-done deleted"};
  for (int i = 0; i < 3; ++i) want.push_back("dictation:" + sync_id_of("entries", insert({})) + " deleted");
  for (int i = 0; i < 2; ++i) {
    const auto id = run("create_note")->get<std::int64_t>();
    ASSERT_TRUE(run("save_note", {{"id", id}, {"body", "note"}}));
    want.push_back("note:" + sync_id_of("notes", id) + " deleted");
  }
  ASSERT_TRUE(conn().exec("INSERT INTO term_uses VALUES ('Vorbellix', 2, '2025-01-01T00:00:00+00:00');"));
  // Drops the changes that preparing the rows has queued, so the list holds only what the wipe
  // adds.
  queue_->take_all();

  core::log::Capture logs;
  EXPECT_EQ(core::json::compact(*wipe()), "null");
  EXPECT_EQ(sorted_runs(queued_keys()), sorted_runs(want));
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM entries) + (SELECT COUNT(*) FROM notes) + (SELECT COUNT(*) FROM term_uses)"), 0);
  EXPECT_EQ(meetings_->count(), 1);
  EXPECT_FALSE(fs::exists(meetings_->meeting_dir("m-done")));
  EXPECT_TRUE(fs::exists(meetings_->meeting_dir("m-live") / "audio.m4a"));
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "deleted all local dictations, notes and meetings"));

  queue_->take_all();
  // A second wipe finds nothing to delete but m-live, which it skips again, so it succeeds and
  // queues nothing.
  EXPECT_EQ(core::json::compact(*wipe()), "null");
  EXPECT_TRUE(queue_->pending().empty());
}

// VACUUM used to run in the same batch as the deletes: when it failed, the rows were gone, the
// user was told the wipe failed, and no deletion reached the other devices.
TEST_F(DeleteLocalData, AFailedVacuumNeitherHidesTheWipeNorItsDeletions) {
  const auto sid = sync_id_of("entries", insert({}));
  queue_->take_all();
  // A statement still stepping on the connection makes VACUUM refuse to run.
  auto busy = conn().prepare("SELECT name FROM sqlite_master");
  ASSERT_TRUE(busy);
  // The step has to return a row: a statement that has finished would not hold VACUUM up.
  ASSERT_TRUE(*busy->step());
  core::log::Capture logs;
  EXPECT_EQ(core::json::compact(*wipe()), "null");
  busy->reset();
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries"), 0);
  // The rows are gone for good before VACUUM is tried, so sync has to hear of them though the file
  // was not compacted.
  EXPECT_EQ(queued_keys(), std::vector<std::string>{"dictation:" + sid + " deleted"});
  const auto warnings = logs.of(commands::kLogTarget);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].level, core::log::Level::Warn);
  EXPECT_EQ(warnings[1].message.rfind("could not compact history.sqlite after deleting all local data: ", 0), 0u);
}

// The meeting row and its search row go together: a deletion refused half-way leaves neither
// a meeting that search cannot find nor a search row without its meeting.
TEST_F(DeleteLocalData, AMeetingWhoseRowCannotGoKeepsItsSearchRowAndFolder) {
  meetings_->add("m-held", "ready");
  // Refuses the delete of this one meeting from inside the database. Only the meetings row is
  // guarded, so a search row deleted before it comes back only if both deletes share a
  // transaction.
  ASSERT_TRUE(meetings_->connection().exec(
      "CREATE TRIGGER keep BEFORE DELETE ON meetings WHEN old.id = 'm-held' BEGIN SELECT RAISE(ABORT, 'held'); END;"));
  const auto entry = insert({});
  EXPECT_EQ(wipe().error(), "meetings database: held");
  EXPECT_EQ(meetings_->count(), 1);
  auto searchable =
      sqlite::query_one(meetings_->connection(), "SELECT COUNT(*) FROM meeting_fts WHERE meeting_id = 'm-held'", {},
                        [](const sqlite::Row& r) { return r.get<std::int64_t>(0); });
  EXPECT_EQ(**searchable, 1);
  EXPECT_TRUE(fs::exists(meetings_->meeting_dir("m-held") / "audio.m4a"));
  // Meetings are deleted before the history, so a failure there stops the wipe with the dictations
  // untouched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries WHERE id = " + std::to_string(entry)), 1);
}

TEST_F(DeleteLocalData, MeetingsGoEvenWithoutHistory) {
  meetings_->add("m-done", "ready");
  drop_history();
  // The error comes from the history step; the meetings step ran before it and is not undone.
  EXPECT_EQ(wipe().error(), "history is unavailable");
  EXPECT_EQ(meetings_->count(), 0);
}

TEST_F(DeleteLocalData, AMeetingStoreFailureLeavesHistoryAlone) {
  insert({});
  meetings_->unavailable = true;
  EXPECT_EQ(wipe().error(), "the meetings database is unavailable");
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries"), 1);
}

}  // namespace
}  // namespace vorbellix::history::testing
