// Sync ids, canonical JSON and row records.
#include <gtest/gtest.h>

#include "sync/capture.hpp"
#include "vorbellix_sync/ids.hpp"
#include "vorbellix_sync/records.hpp"

namespace vorbellix_sync {
namespace {

// The 48-bit time fills the first 12 hex digits, split 8 and 4, and the version digit 7 follows.
// For 1704067200000, which is 0x018cc251f400, the text starts 018cc251-f400-7.
TEST(SyncIds, TimeGoesInFrontAndVersionAndVariantBitsAreSet) {
  struct Case {
    const char* name;
    std::uint64_t ms;
    const char* prefix;
  } cases[] = {
      {"zero", 0, "00000000-0000-7"},
      {"2024-01-01", 1704067200000, "018cc251-f400-7"},
      {"largest time", (std::uint64_t{1} << 48) - 1, "ffffffff-ffff-7"},
  };
  for (const auto& c : cases) {
    auto id = new_sync_id(c.ms);
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ(id->substr(0, 15), c.prefix) << c.name;
    // Character 19 opens the fourth group. Its top two bits are the variant, binary 10, which
    // leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << c.name;
  }
  // Two to the 48th is the first time that does not fit; it is refused rather than cut down to a
  // small, wrongly sorted value.
  auto too_late = new_sync_id(std::uint64_t{1} << 48);
  ASSERT_FALSE(too_late);
  EXPECT_EQ(too_late.error().message(), "invalid id: 281474976710656 ms does not fit 48 bits");
  // Ids made for the same millisecond still differ, so the time alone does not decide them.
  EXPECT_NE(*new_sync_id(5), *new_sync_id(5));
}

// Hyphenated, braced, URN and bare 32-digit forms, in either case, all become lower-case
// hyphenated text.
TEST(SyncIds, NormalizeAcceptsTheFourWrittenForms) {
  const std::string canonical = "0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d";
  for (const char* form : {"0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d", "{0A1B2C3D-4E5F-7A8B-9C0D-1E2F3A4B5C6D}",
                           "URN:uuid:0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d", "0A1B2C3D4E5F7A8B9C0D1E2F3A4B5C6D"}) {
    auto n = normalize_id(form);
    ASSERT_TRUE(n) << form;
    EXPECT_EQ(*n, canonical) << form;
  }
  // The last form has the right length and digits, but its first hyphen is one place late, so
  // position matters too.
  for (const char* bad : {"", "0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6", "0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6g",
                          "0a1b2c3d4-e5f-7a8b-9c0d-1e2f3a4b5c6d"}) {
    auto n = normalize_id(bad);
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error().message(), std::string("invalid id: ") + bad);
  }
}

// Keys are sorted and no spaces are written. 1.0 becomes 1 and -0.0 becomes 0, and exponents carry
// no plus sign. Control characters below a space are escaped, while DEL and é stay as raw UTF-8.
TEST(CanonicalJson, SortedCompactAndShortestNumbers) {
  const auto v = nlohmann::json::parse(
      R"({"b":[1.0,-0.0,0.5,1e-7,1.2345678901234568e20,0.1,12345678.9],"a":"q\"\\\u0001\t\u007f é","c":null})");
  EXPECT_EQ(write_canonical_json(v),
            "{\"a\":\"q\\\"\\\\\\u0001\\t\x7f \xC3\xA9\",\"b\":[1,0,0.5,1e-7,1.2345678901234568e20,0.1,12345678.9],"
            "\"c\":null}");
}

// The column named extra is dropped, and the braced upper-case id is rewritten in both the key and
// the data.
TEST(RowRecords, KeepTheKindsColumnsAndNormaliseTheId) {
  auto note = row_record(RecordKind::Note,
                         R"({"id":"{0A1B2C3D-4E5F-7A8B-9C0D-1E2F3A4B5C6D}","created_at":"c","updated_at":"u",)"
                         R"("day":"2025-03-01","body":"b","extra":1})");
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_EQ(note->key, "note:0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d");
  EXPECT_EQ(note->scope, Scope::Global);
  EXPECT_EQ(note->data, R"({"body":"b","created_at":"c","day":"2025-03-01","id":"0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d",)"
                        R"("updated_at":"u"})");
  // Every column of the kind must be present, so a note without day fails. An id of the wrong type
  // is reported as missing.
  struct Case {
    const char* name;
    RecordKind kind;
    const char* json;
    const char* error;
  } cases[] = {
      {"missing column", RecordKind::Note, R"({"id":"0a1b2c3d4e5f7a8b9c0d1e2f3a4b5c6d","created_at":"c","updated_at":"u","body":"b"})",
       "missing field: note.day"},
      {"id not a string", RecordKind::Note, R"({"id":5,"created_at":"c","updated_at":"u","day":"d","body":"b"})",
       "missing field: note.id"},
      {"not a row kind", RecordKind::Mode, "{}", "invalid record: mode is not a row kind"},
      {"not an object", RecordKind::Note, "[]", "invalid JSON: not a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = row_record(c.kind, c.json);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

// The waker runs once per queued change, not once per batch, and the two kinds share one queue in
// arrival order.
TEST(CaptureQueue, KeepsArrivalOrderAndWakesTheEngineEachTime) {
  vorbellix::sync::capture::ChangeQueue queue;
  int wakes = 0;
  queue.set_waker([&] { ++wakes; });
  vorbellix::sync::capture::queue_change(queue, {"note:a", {}});
  vorbellix::sync::capture::queue_change(queue, {"dictation:b", {}});
  EXPECT_EQ(wakes, 2);
  // Taking the changes also empties the queue, as the last check confirms.
  const auto taken = queue.take_all();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].key, "note:a");
  EXPECT_EQ(taken[1].key, "dictation:b");
  EXPECT_TRUE(queue.pending().empty());
}

}  // namespace
}  // namespace vorbellix_sync
