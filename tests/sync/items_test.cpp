// Settings-item records, their companions, and merging incoming ones into the local item.
#include <gtest/gtest.h>

#include "vorbellix_sync/items.hpp"

namespace vorbellix_sync {
namespace {

using nlohmann::json;

// The lookup result is dereferenced unchecked, so pass only kinds that have a settings-item row.
const SettingsItemKind& kind_row(RecordKind k) { return *settings_item_kind(k); }

// The fields match and injection_strategy belong to one platform and go to the companion; the
// rest, including the unknown field x, stays in the shared item.
TEST(ItemRecords, ModeSplitsIntoItemAndCompanion) {
  auto r = item_records(kind_row(RecordKind::Mode), json::parse(R"({"id":"m1","name":"Mail","polish":true,"x":1})"),
                        Platform::Macos);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->item.key, "mode:m1");
  EXPECT_EQ(r->item.data, R"({"id":"m1","name":"Mail","polish":true,"x":1})");
  ASSERT_TRUE(r->companion);
  // The companion key carries the platform before the item id, so each platform has its own record
  // for the same mode.
  EXPECT_EQ(r->companion->key, "mode_platform:macos:m1");
  EXPECT_EQ(r->companion->scope, Scope::Macos);
  // Fields absent from the source are written out as defaults: a null strategy and an empty
  // bundle_id match.
  EXPECT_EQ(r->companion->data, R"({"id":"m1","injection_strategy":null,"match":{"type":"bundle_id","values":[]}})");

  auto with = item_records(kind_row(RecordKind::Mode),
                           json::parse(R"({"id":"m2","match":{"type":"bundle_id","values":["a"]},"injection_strategy":"paste"})"),
                           Platform::Macos);
  ASSERT_TRUE(with);
  // Both platform fields have left the shared item, which leaves the id alone.
  EXPECT_EQ(with->item.data, R"({"id":"m2"})");
  EXPECT_EQ(with->companion->data, R"({"id":"m2","injection_strategy":"paste","match":{"type":"bundle_id","values":["a"]}})");
  // On iOS a mode has no companion, yet the item record is still made.
  auto ios = item_records(kind_row(RecordKind::Mode), json::parse(R"({"id":"m1"})"), Platform::Ios);
  ASSERT_TRUE(ios);
  EXPECT_FALSE(ios->companion);
}

// The name and steps of a built-in transform are not synced, and its hotkey goes to the companion.
TEST(ItemRecords, BuiltinTransformsCarryOnlyIdBuiltinAndModel) {
  auto r = item_records(kind_row(RecordKind::Transform),
                        json::parse(R"({"id":"t","builtin":true,"model":"m","name":"N","steps":[],"hotkey":"x"})"),
                        Platform::Macos);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->item.data, R"({"builtin":true,"id":"t","model":"m"})");
  EXPECT_EQ(r->companion->data, R"({"hotkey":"x","id":"t"})");
  // Only a JSON true marks a built-in. The number 1 does not, so this item keeps its name.
  auto not_builtin = item_records(kind_row(RecordKind::Transform), json::parse(R"({"id":"t","builtin":1,"name":"N"})"),
                                  Platform::Macos);
  EXPECT_EQ(not_builtin->item.data, R"({"builtin":1,"id":"t","name":"N"})");
}

// Both spellings, one with extra spaces and capitals, the other with full-width letters, normalise
// to the same text and so share one key. Terms have no companion.
TEST(ItemRecords, TermsKeyOnTheirNormalisedText) {
  auto a = item_records(kind_row(RecordKind::Term), json::parse(R"({"term":"  Caf\u00e9  AU lait","variants":[]})"),
                        Platform::Macos);
  auto b = item_records(kind_row(RecordKind::Term),
                        json::parse("{\"term\":\"caf\xC3\xA9 au \xEF\xBD\x8C\xEF\xBD\x81it\",\"variants\":[]}"), Platform::Macos);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->item.key, "term:caf\xC3\xA9 au lait");
  EXPECT_EQ(a->item.key, b->item.key);
  EXPECT_FALSE(a->companion);
}

// A missing id and one that is not a string give the same missing-field error, with the path of
// the list. Text that is only white space counts as empty. Replacements are identified by their
// from field, not by an id.
TEST(ItemRecords, RefuseItemsWithoutAUsableId) {
  struct Case {
    RecordKind kind;
    const char* item;
    const char* error;
  } cases[] = {
      {RecordKind::Mode, R"({"name":"x"})", "missing field: modes[].id"},
      {RecordKind::Snippet, R"({"id":3})", "missing field: snippets.items[].id"},
      {RecordKind::Replacement, R"({"from":" \t ","to":"x"})", "invalid record: an item of dictionary.replacements has an empty id"},
      {RecordKind::Mode, R"({"id":"  "})", "invalid record: an item of modes has an empty id"},
  };
  for (const auto& c : cases) {
    auto r = item_records(kind_row(c.kind), json::parse(c.item), Platform::Macos);
    ASSERT_FALSE(r) << c.item;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Merging starts from the incoming item but takes the companion fields from the local one, so a
// shared record can't overwrite platform settings.
TEST(MergeItems, CompanionFieldsStayLocal) {
  // The match field does not belong in a shared record; it is here to show that merging ignores
  // it.
  const Envelope mode{"mode:m1", RecordKind::Mode, Scope::Global, R"({"id":"m1","name":"New","match":"ignored"})"};
  auto kept = merge_settings_item(mode, std::string(R"({"id":"m1","name":"Old","match":{"type":"bundle_id","values":["a"]},"injection_strategy":"type"})"));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, R"({"id":"m1","injection_strategy":"type","match":{"type":"bundle_id","values":["a"]},"name":"New"})");
  // With no local item, the platform fields get their defaults rather than the incoming match.
  auto fresh = merge_settings_item(mode, std::nullopt);
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ(**fresh, R"({"id":"m1","injection_strategy":null,"match":{"type":"bundle_id","values":[]},"name":"New"})");

  const Envelope builtin{"transform:t", RecordKind::Transform, Scope::Global, R"({"id":"t","builtin":true,"model":"new"})"};
  auto missing = merge_settings_item(builtin, std::nullopt);
  ASSERT_TRUE(missing);
  // The outer result succeeds while the inner optional is empty: a built-in transform unknown here
  // gives nothing to store, because the record lacks its name and steps. Callers must check both
  // levels.
  EXPECT_FALSE(*missing);
  auto local = merge_settings_item(builtin, std::string(R"({"id":"t","builtin":true,"model":"old","name":"Mine"})"));
  ASSERT_TRUE(local && *local);
  // For a built-in, the incoming model replaces the old one and the local name survives.
  EXPECT_EQ(**local, R"({"builtin":true,"id":"t","model":"new","name":"Mine"})");

  // A note is a row kind, so it is refused as an error, unlike the empty result for an unknown
  // built-in.
  auto not_item = merge_settings_item({"note:x", RecordKind::Note, Scope::Global, "{}"}, std::nullopt);
  ASSERT_FALSE(not_item);
  EXPECT_EQ(not_item.error().message(), "invalid record: note is not an item kind");
}

// A companion may change an item only when both carry the same id, compared with its JSON type.
TEST(MergeItems, CompanionMustNameTheSameItem) {
  const Envelope c{"snippet_platform:macos:s", RecordKind::SnippetPlatform, Scope::Macos, R"({"id":"s","hotkey":"k"})"};
  auto merged = merge_companion(c, R"({"id":"s","trigger":"t","hotkey":null})");
  ASSERT_TRUE(merged);
  // The companion's hotkey replaces the local null, and the trigger, which it does not carry, is
  // kept.
  EXPECT_EQ(*merged, R"({"hotkey":"k","id":"s","trigger":"t"})");
  // The string "1" does not match the number 1, and a companion whose data has no id is refused
  // even though its key names the item.
  struct Case {
    Envelope companion;
    const char* item;
    const char* error;
  } cases[] = {
      {c, R"({"id":"other"})", "record identity mismatch: the companion is for another item"},
      {{"snippet_platform:macos:1", RecordKind::SnippetPlatform, Scope::Macos, R"({"id":"1"})"}, R"({"id":1})",
       "record identity mismatch: the companion is for another item"},
      {{"snippet_platform:macos:1", RecordKind::SnippetPlatform, Scope::Macos, R"({"hotkey":"k"})"}, R"({"id":"1"})",
       "record identity mismatch: the companion is for another item"},
      {{"mode:m", RecordKind::Mode, Scope::Global, "{}"}, "{}", "invalid record: mode is not a companion"},
  };
  for (const auto& k : cases) {
    auto r = merge_companion(k.companion, k.item);
    ASSERT_FALSE(r) << k.item;
    EXPECT_EQ(r.error().message(), k.error);
  }
}

// The JSON library's own comparison treats 1 and 1.0 as equal; this one must tell them apart, also
// inside nested arrays and objects.
TEST(JsonEquality, TypesMustMatch) {
  EXPECT_FALSE(json_equal(json(1), json(1.0)));
  // The parser stores a non-negative integer as unsigned and the other value is signed. That
  // difference in storage must not count as a difference in type.
  EXPECT_TRUE(json_equal(json::parse("1"), json(std::int64_t{1})));
  EXPECT_FALSE(json_equal(json("1"), json(1)));
  EXPECT_TRUE(json_equal(json::parse(R"({"a":[1,{"b":null}]})"), json::parse(R"({"a":[1,{"b":null}]})")));
  EXPECT_FALSE(json_equal(json::parse(R"({"a":[1]})"), json::parse(R"({"a":[1.0]})")));
}

TEST(RowData, KeepsOnlyIdAndSyncedColumns) {
  // This filter neither demands all columns nor checks the id: created_at is missing and "x" is
  // not a UUID, yet it succeeds. It only drops audio, which is not a synced column.
  auto d = filter_row_data(RecordKind::Note, json::parse(R"({"id":"x","body":"b","audio":"y","day":"d"})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(canonical_json(*d), R"({"body":"b","day":"d","id":"x"})");
  // A summary is identified by meeting_id. The normalised id must appear both in the key and in
  // the data, or the two would disagree.
  auto summary = row_record(RecordKind::MeetingSummary,
                            R"({"meeting_id":"0A1B2C3D4E5F7A8B9C0D1E2F3A4B5C6D","summary":"s","summary_stale":false,"notes":"n"})");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->key, "meeting_summary:0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d");
  EXPECT_EQ(summary->data, R"({"meeting_id":"0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d","summary":"s","summary_stale":false})");
}

}  // namespace
}  // namespace vorbellix_sync
