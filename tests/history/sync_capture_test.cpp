// What reaches sync when rows of `entries` and `notes` change.
#include "core/log.hpp"
#include "fixture.hpp"
#include "history/db.hpp"

namespace vorbellix::history::testing {
namespace {

using vorbellix_sync::RecordKind;

class SyncCapture : public HistoryFixture {};

// The stored time is two hours ahead of UTC, so 12:00:00.5+02:00 is 10:00:00.5 UTC, which gives
// 1740823200500 in milliseconds. The body keeps the text as it was stored, offset and fraction
// included; only created_ms holds the converted value.
TEST_F(SyncCapture, DictationBodyCarriesTheSyncedColumnsOnly) {
  const auto id = insert({.created_at = "2025-03-01T12:00:00.5+02:00",
                          .raw_text = "raw",
                          .audio = std::string("bytes"),
                          .audio_format = "wav",
                          .audio_ms = 10});
  // An infinite cost is written as null; the kept recording and `applied` never travel.
  ASSERT_TRUE(sqlite::execute(conn(), "UPDATE entries SET cost_usd = 1e999, applied = '{}' WHERE id = ?1", {id}));
  const std::string sid = sync_id_of("entries", id);
  db::capture_changed_rows(h(), RecordKind::Dictation, {sid});
  const auto queued = queue_->pending();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].key, "dictation:" + sid);
  ASSERT_EQ(queued[0].records.size(), 1u);
  const auto& rec = queued[0].records[0];
  EXPECT_EQ(rec.created_ms, std::optional<std::int64_t>(1740823200500));
  EXPECT_EQ(rec.envelope.key, "dictation:" + sid);
  EXPECT_EQ(rec.envelope.kind, RecordKind::Dictation);
  // The comparison is on the exact text, so key order, explicit nulls and `injected_ok` as a
  // boolean all count. The "id" is the sync id, not the local row id, and a column added to the
  // synced body has to be added here too.
  EXPECT_EQ(rec.envelope.data,
            R"({"app_bundle_id":null,"corrections":null,"cost_usd":null,"created_at":"2025-03-01T12:00:00.5+02:00",)"
            R"("edited_text":null,"id":")" + sid +
                R"(","injected_ok":false,"language":null,"latency_ms_json":null,"llm_model":null,)"
                R"("llm_provider":null,"mode_id":null,"polished_text":null,"raw_text":"raw","stt_model":null,)"
                R"("stt_provider":null})");
}

TEST_F(SyncCapture, RowsThatCannotBeReadAreLoggedAndSkipped) {
  const auto bad = insert({});
  const auto good = insert({});
  // SQLite lets this column hold text, so the update succeeds and the row fails only when it is
  // read back as a number.
  ASSERT_TRUE(sqlite::execute(conn(), "UPDATE entries SET cost_usd = 'cheap' WHERE id = ?1", {bad}));
  core::log::Capture logs;
  // The unreadable row goes first: a capture that stopped at its first failure would leave the
  // good row out of the queue.
  db::capture_changed_rows(h(), RecordKind::Dictation, {sync_id_of("entries", bad), sync_id_of("entries", good)});
  const auto warnings = logs.of(db::kLogTarget);
  ASSERT_EQ(warnings.size(), 1u);
  // A zero from rfind with start 0 means the message begins with this prefix; the error detail
  // after it is left open.
  EXPECT_EQ(warnings[0].message.rfind("sync: could not read a changed row: history database error: ", 0), 0u);
  EXPECT_EQ(queued_keys(), std::vector<std::string>{"dictation:" + sync_id_of("entries", good) + " changed"});
}

TEST_F(SyncCapture, CreatedTimeNeedsAnRfc3339Text) {
  struct Case {
    const char* name;
    core::json::Json body;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"offset and fraction", {{"created_at", "2025-03-01T12:00:00.5+02:00"}}, 1740823200500},
      {"not a date-time", {{"created_at", "yesterday"}}, std::nullopt},
      {"not a string", {{"created_at", 1740823200}}, std::nullopt},
      {"missing", core::json::Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(db::sync_created_ms(c.body), c.ms) << c.name;
}

TEST_F(SyncCapture, SyncOffRunsNoQueryAndQueuesNothing) {
  const auto id = insert({});
  // The row is inserted before sync goes off, so the empty id lists below can't come from an empty
  // table.
  sync_off();
  EXPECT_TRUE(db::sync_ids_where(h(), "entries", "id = ?1", id).empty());
  EXPECT_TRUE(db::all_sync_ids(h(), "entries").empty());
  // With sync on, an id without a row is queued as a deletion, so an empty queue shows that the
  // capture stopped earlier.
  db::capture_changed_rows(h(), RecordKind::Dictation, {"anything"});
  EXPECT_TRUE(queue_->pending().empty());
}

TEST_F(SyncCapture, GoneRowsAndBlankNotesBecomeDeletions) {
  const auto note = run("create_note");
  ASSERT_TRUE(note);
  const auto nid = note->get<std::int64_t>();
  const std::string sid = sync_id_of("notes", nid);
  struct Case {
    const char* name;
    const char* body;
    bool deletion;
  } cases[] = {
      {"a body", "buy milk", false},
      {"spaces only", "   ", true},
      {"line breaks only", "\n\n", false},  // trim() removes spaces only
  };
  for (const auto& c : cases) {
    // Drops what create_note or the previous case queued, so the single record expected below
    // comes from this save alone.
    queue_->take_all();
    ASSERT_TRUE(run("save_note", {{"id", nid}, {"body", c.body}})) << c.name;
    const auto queued = queue_->take_all();
    ASSERT_EQ(queued.size(), 1u) << c.name;
    EXPECT_EQ(queued[0].key, "note:" + sid) << c.name;
    EXPECT_EQ(queued[0].deletion(), c.deletion) << c.name;
  }
  // No row has this id. The last case emptied the queue, so the deletion is its only entry.
  db::capture_changed_rows(h(), RecordKind::Dictation, {"018cc251-f400-7000-8000-00000000dead"});
  EXPECT_EQ(queued_keys(), std::vector<std::string>{"dictation:018cc251-f400-7000-8000-00000000dead deleted"});
}

}  // namespace
}  // namespace vorbellix::history::testing
