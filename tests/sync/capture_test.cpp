// Change capture on the manual clock: stamps, dirty flags, tombstones, the queue writer and the
// settings records.
#include "sync/capture.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "db/query.hpp"
#include "fakes/temp_home.hpp"
#include "settings/settings.hpp"
#include "sync/store.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::sync::capture {
namespace {

using vorbellix_sync::Envelope;
using vorbellix_sync::RecordKind;
using vorbellix_sync::Scope;

// 2023-11-14T22:13:20.000Z in milliseconds. It is the first part of the stamps expected below, as
// in 1700000000000-0000-0a1b2c3d.
constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr const char* kNoteId = "0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d";
constexpr const char* kDictationId = "018c2f3a-1b2c-7d3e-8f40-5a6b7c8d9e0f";

// Builds the record of one row: kind note, id X and body a give the key note:X and the data
// {"id":"X","body":"a"}. The body is pasted in unescaped, so it must hold no quotes or
// backslashes.
CapturedRecord row_capture(RecordKind kind, const std::string& id, const std::string& body,
                           std::optional<std::int64_t> created = std::nullopt) {
  const std::string name(vorbellix_sync::kind_name(kind));
  return CapturedRecord{created, Envelope{name + ":" + id, kind, Scope::Global,
                                          R"({"id":")" + id + R"(","body":")" + body + R"("})"}};
}

// Gives each test its own home, a clock that moves only when told to, and a freshly opened store.
// The home is declared first, so it is built before the store handle and outlives it.
struct CaptureTest : ::testing::Test {
  testing::TempHome home;
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  StoreHandle store;

  void SetUp() override {
    clock->set_ms(kStart);
    // The text 0a1b2c3d given here is the device part at the end of the stamps this store makes.
    auto opened = open_sync_store(clock, std::vector<std::uint8_t>(32, 3), 1, std::string("0a1b2c3d"), false);
    ASSERT_TRUE(opened) << opened.error().message();
    store = *opened;
  }

  // Takes the full set of records for the parent, not a difference: a stored record missing from
  // the list counts as lost. A failed write is reported here and then returns 0, so a caller that
  // expects 0 cannot hide it.
  std::size_t write(const std::string& parent, const std::vector<CapturedRecord>& records) {
    auto conn = store->connection().lock();
    auto n = store_records(**conn, *store, parent, records);
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(0);
  }
  // Locks the connection itself, like the other helpers, so a test must not hold a connection
  // guard while calling it.
  std::vector<SyncRecordRow> rows(const std::string& parent) {
    auto conn = store->connection().lock();
    return *records_by_parent(**conn, parent);
  }
  // A failing ASSERT leaves only this helper; the calling test runs on.
  void sql(std::string_view text) {
    auto conn = store->connection().lock();
    ASSERT_TRUE(db::execute(**conn, text));
  }
  void set_meta(std::string_view key, std::string_view value) {
    auto conn = store->connection().lock();
    ASSERT_TRUE(meta_set(**conn, key, value));
  }
  // Taking a stamp also moves the stored last stamp on, so the order of calls within a test
  // matters.
  std::string stamp() {
    auto conn = store->connection().lock();
    return *vorbellix_sync::format_hlc(*next_hlc(**conn, clock->now_ms()));
  }
};

TEST_F(CaptureTest, ChangedRecordsAreStampedAndDirtyUnchangedOnesCostNothing) {
  const std::string parent = std::string("note:") + kNoteId;
  EXPECT_EQ(write(parent, {row_capture(RecordKind::Note, kNoteId, "a")}), 1u);
  auto first = rows(parent);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].record_id, kNoteId);
  EXPECT_EQ(first[0].hlc, "1700000000000-0000-0a1b2c3d");
  EXPECT_TRUE(first[0].dirty && first[0].created_here);
  EXPECT_EQ(first[0].plain_hash->size(), 32u);
  // The same content uses up no stamp: the next real change gets counter 0001, not 0002.
  EXPECT_EQ(write(parent, {row_capture(RecordKind::Note, kNoteId, "a")}), 0u);
  EXPECT_EQ(rows(parent)[0].hlc, first[0].hlc);
  EXPECT_EQ(write(parent, {row_capture(RecordKind::Note, kNoteId, "b")}), 1u);
  EXPECT_EQ(rows(parent)[0].hlc, "1700000000000-0001-0a1b2c3d") << "same millisecond: the counter moves";
}

TEST_F(CaptureTest, LostRecordsBecomeTombstonesButPrefsStay) {
  const std::string parent = "meeting:m";
  const std::string todo = "11111111-2222-7333-8444-555555555555";
  write(parent, {CapturedRecord{std::nullopt, Envelope{"todo:" + todo, RecordKind::Todo, Scope::Global, R"({"id":")" + todo + "\"}"}},
                 row_capture(RecordKind::Note, kNoteId, "a")});
  // Shows up in the deletion time below: 22:13:20.000 plus 5 ms is 22:13:20.005.
  clock->advance(std::chrono::milliseconds(5));
  // With an empty list both stored records are lost. Each keeps its row, marked deleted and dirty
  // so that the deletion can be sent, but loses its text and hash.
  EXPECT_EQ(write(parent, {}), 2u);
  for (const auto& r : rows(parent)) {
    EXPECT_TRUE(r.deleted && r.dirty);
    EXPECT_FALSE(r.plaintext);
    EXPECT_FALSE(r.plain_hash);
    EXPECT_EQ(r.tombstoned_at, "2023-11-14T22:13:20.005Z");
  }
  EXPECT_EQ(write(parent, {}), 0u) << "a tombstone is not tombstoned again";
  EXPECT_EQ(write(parent, {row_capture(RecordKind::Note, kNoteId, "a")}), 1u) << "a record that reappears is live again";

  // A preference missing from the list is not taken as a deletion, so the empty write counts
  // nothing and the row stays live.
  const Envelope pref{"pref:global:general.backtrack", RecordKind::Pref, Scope::Global, R"({"general.backtrack":true})"};
  write("settings", {CapturedRecord{std::nullopt, pref}});
  EXPECT_EQ(write("settings", {}), 0u);
  EXPECT_FALSE(rows("settings")[0].deleted);
}

TEST_F(CaptureTest, FirstOfTwoRecordsWithOneIdWinsAndUnderivableOnesAreLeftOut) {
  const std::string parent = std::string("note:") + kNoteId;
  // The id "bad" is no UUID, so no record id can be derived. That record is skipped without
  // failing the write, and the two sharing kNoteId count as one.
  EXPECT_EQ(write(parent, {CapturedRecord{std::nullopt, Envelope{"note:bad", RecordKind::Note, Scope::Global, R"({"id":"bad"})"}},
                           row_capture(RecordKind::Note, kNoteId, "first"), row_capture(RecordKind::Note, kNoteId, "second")}),
            1u);
  ASSERT_EQ(rows(parent).size(), 1u);
  EXPECT_NE(rows(parent)[0].plaintext->find("first"), std::string::npos);
}

TEST_F(CaptureTest, OpaqueAndPendingRowsAreLeftAlone) {
  const std::string parent = std::string("note:") + kNoteId;
  write(parent, {row_capture(RecordKind::Note, kNoteId, "a")});
  // An opaque row is neither overwritten by new text nor tombstoned by an empty list; the stored
  // body is still "a" after both writes.
  sql("UPDATE sync_records SET opaque = 1, dirty = 0");
  EXPECT_EQ(write(parent, {row_capture(RecordKind::Note, kNoteId, "b")}), 0u);
  EXPECT_EQ(write(parent, {}), 0u);
  EXPECT_NE(rows(parent)[0].plaintext->find("\"a\""), std::string::npos);
  sql("UPDATE sync_records SET opaque = 0, pending = 1");
  EXPECT_EQ(write(parent, {}), 0u);
  EXPECT_FALSE(rows(parent)[0].deleted);
}

TEST_F(CaptureTest, DictationsPushedBeforeAreSentAgainOnlyWithinTenMinutes) {
  const std::string parent = std::string("dictation:") + kDictationId;
  const auto dictation = [&](const std::string& body) {
    return row_capture(RecordKind::Dictation, kDictationId, body, kStart);
  };
  ASSERT_EQ(write(parent, {dictation("a")}), 1u);
  // Puts the row in the state of one already pushed: it has a server sequence and nothing left to
  // send.
  sql("UPDATE sync_records SET dirty = 0, server_seq = 1");
  struct Case {
    const char* name;
    std::int64_t minutes_after;
    bool dirty;
  } cases[] = {{"9 minutes after", 9, true}, {"11 minutes after", 11, false}};
  for (const auto& c : cases) {
    clock->set_ms(kStart + c.minutes_after * 60'000);
    // The 9-minute case leaves the row dirty, so the flag is cleared before each case; otherwise
    // the 11-minute case would start out dirty.
    sql("UPDATE sync_records SET dirty = 0");
    const std::string before = rows(parent)[0].hlc;
    // The count covers records that became dirty, not rows that were written. At 11 minutes the
    // text is stored, yet the count is 0 and the stamp stays as it was.
    EXPECT_EQ(write(parent, {dictation(c.name)}), c.dirty ? 1u : 0u) << c.name;
    const auto after = rows(parent)[0];
    EXPECT_EQ(after.dirty, c.dirty) << c.name;
    EXPECT_NE(after.plaintext->find(c.name), std::string::npos) << "the new text is stored either way";
    EXPECT_EQ(after.hlc == before, !c.dirty) << c.name;
  }
  // A dictation another device made never becomes dirty through local edits.
  sql("UPDATE sync_records SET created_here = 0, server_seq = NULL, dirty = 0");
  // One second after creation and with no server sequence, neither age nor an earlier push stands
  // in the way, so created_here = 0 alone keeps the row from becoming dirty.
  clock->set_ms(kStart + 1000);
  EXPECT_EQ(write(parent, {dictation("edited here")}), 0u);
  EXPECT_FALSE(rows(parent)[0].dirty);
}

TEST_F(CaptureTest, ClockStamps) {
  // ffff is the highest four-digit counter, so the next stamp carries into the time: 1700000000000
  // becomes 1700000000001 and the counter starts again at 0000.
  set_meta("hlc_last", "1700000000000-ffff-0a1b2c3d");
  EXPECT_EQ(stamp(), "1700000000001-0000-0a1b2c3d") << "a full counter moves the wall time on";
  clock->set_ms(kStart + 10'000);
  EXPECT_EQ(stamp(), "1700000010000-0000-0a1b2c3d");
  // The clock reads 1700000010000, so the shifted time is 1699999990000. That lies behind the last
  // stamp, whose time is kept while its counter goes up by one.
  set_meta("wall_offset_ms", "-20000");
  EXPECT_EQ(stamp(), "1700000010000-0001-0a1b2c3d") << "an offset back never goes below the last stamp";
  // With an older last stamp the shifted time 1699999990000 is the later one and is used. The
  // foreign node ffffffff is not carried over.
  set_meta("hlc_last", "1600000000000-0005-ffffffff");
  EXPECT_EQ(stamp(), "1699999990000-0000-0a1b2c3d") << "the node is always this device's";
  // A leading plus sign is accepted: 1700000010000 + 5.
  set_meta("wall_offset_ms", "+5");
  EXPECT_EQ(stamp(), "1700000010005-0000-0a1b2c3d");
  // An offset that is not a number counts as 0 and an unreadable last stamp as none, so the plain
  // clock time comes out.
  set_meta("wall_offset_ms", "soon");
  set_meta("hlc_last", "garbage");
  EXPECT_EQ(stamp(), "1700000010000-0000-0a1b2c3d");
  // The highest 13-digit time with a full counter: the carry would need a 14th digit, so the call
  // fails and returns no stamp.
  set_meta("hlc_last", "9999999999999-ffff-0a1b2c3d");
  // Taken only after the last stamp() call, which locks the same connection; it is held to the end
  // of the test.
  auto conn = store->connection().lock();
  auto past = next_hlc(**conn, clock->now_ms());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "sync core: invalid HLC: 10000000000000 ms is past 13 digits");
}

TEST_F(CaptureTest, MembersOfLaterVersionsSurviveALocalChange) {
  const std::string parent = std::string("note:") + kNoteId;
  write(parent, {row_capture(RecordKind::Note, kNoteId, "a")});
  // The stored envelope with an extra data member, future, that this code does not write itself.
  // The new body must be merged into this text, not replace it.
  const std::string stored = std::string(R"({"data":{"body":"a","future":[1],"id":")") + kNoteId +
                             R"("},"key":"note:)" + kNoteId + R"(","kind":"note","scope":"global","v":1})";
  {
    // The guard must go before write() below locks the connection again.
    auto conn = store->connection().lock();
    auto row = **load_record(**conn, kNoteId);
    row.plaintext = stored;
    ASSERT_TRUE(insert_record(**conn, row));
  }
  EXPECT_EQ(write(parent, {row_capture(RecordKind::Note, kNoteId, "b")}), 1u);
  EXPECT_NE(rows(parent)[0].plaintext->find(R"("future":[1])"), std::string::npos);
}

TEST_F(CaptureTest, FailedQueueWriteKeepsTheChangesAtTheHead) {
  const std::string parent = std::string("note:") + kNoteId;
  write(parent, {row_capture(RecordKind::Note, kNoteId, "a")});
  // The stored text can no longer be parsed, so the queued change for this note fails. The change
  // queued before it is valid on its own, which makes the rollback visible.
  sql("UPDATE sync_records SET plaintext = 'not an envelope'");
  int wakes = 0;
  store->changes().set_waker([&] { ++wakes; });
  queue_change(store->changes(), {"note:other", {row_capture(RecordKind::Note, "11111111-2222-7333-8444-555555555555", "x")}});
  queue_change(store->changes(), {parent, {row_capture(RecordKind::Note, kNoteId, "b")}});
  EXPECT_EQ(wakes, 2);
  auto failed = write_queue(*store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SyncStoreError::Kind::Core);
  EXPECT_TRUE(rows("note:other").empty()) << "the whole batch rolled back";
  queue_change(store->changes(), {"note:later", {}});
  auto queued = store->changes().pending();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0].key, "note:other");
  EXPECT_EQ(queued[1].key, parent);
  EXPECT_EQ(queued[2].key, "note:later");

  // With the broken text and its hash gone the same queue can be written. note:other and the
  // edited note count 2; note:later has neither new nor stored records and adds nothing.
  sql("UPDATE sync_records SET plaintext = NULL, plain_hash = NULL");
  auto written = write_queue(*store);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, 2u);
  EXPECT_TRUE(store->changes().pending().empty());
  // An empty queue is a success with 0 records, not an error.
  EXPECT_EQ(*write_queue(*store), 0u);
}

TEST_F(CaptureTest, SettingsRecordsFollowTheSettings) {
  settings::Settings s = settings::default_settings();
  // One snippet with a shortcut gives two records: the snippet itself and a macOS companion.
  s.snippets.items.push_back(settings::Snippet{"s1", "sig", "Best", std::string("ctrl+1")});
  auto first = record_settings(*store, s);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GT(*first, 2u);
  EXPECT_EQ(*record_settings(*store, s), 0u) << "unchanged settings dirty nothing";
  // Clears the flags of the first save, so the rows found dirty below come from the one switched
  // setting.
  sql("UPDATE sync_records SET dirty = 0");
  s.general.backtrack = !s.general.backtrack;
  EXPECT_EQ(*record_settings(*store, s), 1u);
  const auto all = rows("settings");
  std::vector<std::string> dirty;
  for (const auto& r : all)
    if (r.dirty) dirty.push_back(*r.key);
  EXPECT_EQ(dirty, std::vector<std::string>{"pref:global:general.backtrack"});
  const auto companion = std::find_if(all.begin(), all.end(), [](const auto& r) { return r.key == "snippet_platform:macos:s1"; });
  ASSERT_NE(companion, all.end());
  EXPECT_EQ(*companion->scope, "macos");

  s.snippets.items.clear();
  EXPECT_EQ(*record_settings(*store, s), 2u) << "the snippet and its companion become tombstones";
  // Tombstones keep their key and parent, so they are still listed under settings.
  for (const auto& r : rows("settings")) {
    if (*r.key == "snippet:s1" || *r.key == "snippet_platform:macos:s1") {
      EXPECT_TRUE(r.deleted) << *r.key;
    }
  }

  // Calls the builder directly, without the store. Preferences come first in its result.
  const auto envelopes = *settings_records(s, vorbellix_sync::Platform::Macos);
  ASSERT_FALSE(envelopes.empty());
  EXPECT_EQ(envelopes.front().kind, RecordKind::Pref);
  for (const auto& e : envelopes) {
    if (e.kind != RecordKind::Pref) continue;
    EXPECT_EQ(e.key.find("session."), std::string::npos) << "iOS-only groups are not recorded on macOS";
  }
}

TEST_F(CaptureTest, TheHubRecordsOnlyWhileSyncIsOnAndWakesOnlyForChanges) {
  StoreSlot slot{"sync store", store};
  int wakes = 0;
  store->changes().set_waker([&] { ++wakes; });
  settings::Settings s = settings::default_settings();
  s.sync.enabled = false;
  // With sync off the call returns before any row is written, although the slot holds a store.
  record_settings_change(slot, s);
  EXPECT_TRUE(rows("settings").empty());
  s.sync.enabled = true;
  record_settings_change(slot, s);
  EXPECT_FALSE(rows("settings").empty());
  EXPECT_EQ(wakes, 1);
  record_settings_change(slot, s);
  EXPECT_EQ(wakes, 1) << "saving unchanged settings does not wake the engine";
  // A slot without a store: the call must simply return, even with sync enabled in the settings.
  StoreSlot empty{"sync store"};
  record_settings_change(empty, s);
}

}  // namespace
}  // namespace vorbellix::sync::capture
