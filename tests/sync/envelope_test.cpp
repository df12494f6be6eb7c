// The plaintext envelope, record ids, preference groups and which version of a record stands.
#include <gtest/gtest.h>

#include "vorbellix_sync/records.hpp"

namespace vorbellix_sync {
namespace {

const std::array<std::uint8_t, 16> kNamespace{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr const char* kId = "0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d";

// Quotes kind, scope and key but pastes v and data in as raw JSON, so a caller can pass 1.0, "1"
// with its quotes, or an array.
std::string envelope_text(const std::string& v, const std::string& kind, const std::string& scope,
                          const std::string& key = "pref:global:general.backtrack", const std::string& data = "{}") {
  return R"({"v":)" + v + R"(,"kind":")" + kind + R"(","scope":")" + scope + R"(","key":")" + key +
         R"(","data":)" + data + "}";
}

// Only a plain non-negative integer counts as a version: 1.0, 1e0, -1 and "1" are reported as a
// missing v, while 2 is read and refused as unsupported. The depth case nests 200 arrays inside
// two objects, well past the limit of 128.
TEST(Envelopes, RefuseWithTheFirstFailingCheck) {
  struct Case {
    const char* name;
    std::string text;
    // In the UTF-8 case the byte position counts from 0: twelve bytes precede C3, which opens a
    // two-byte character that 28 cannot finish.
    const char* error;
  } cases[] = {
      {"bad UTF-8", std::string("{\"v\":1,\"k\":\"\xC3\x28\"}"), "invalid JSON: invalid UTF-8 at byte 12"},
      {"not an object", "[1]", "invalid JSON: not a JSON object"},
      {"version 2", envelope_text("2", "pref", "global"), "unsupported plaintext version 2"},
      {"version string", envelope_text("\"1\"", "pref", "global"), "missing field: v"},
      {"version 1.0", envelope_text("1.0", "pref", "global"), "missing field: v"},
      {"version 1e0", envelope_text("1e0", "pref", "global"), "missing field: v"},
      {"version -1", envelope_text("-1", "pref", "global"), "missing field: v"},
      {"no version", R"({"kind":"pref","scope":"global","key":"k","data":{}})", "missing field: v"},
      {"unknown kind", envelope_text("1", "prefs", "global"), "unknown record kind: prefs"},
      {"kind not text", R"({"v":1,"kind":3,"scope":"global","key":"k","data":{}})", "missing field: kind"},
      {"unknown scope", envelope_text("1", "pref", "android"), "scope mismatch: unknown scope android"},
      {"key missing", R"({"v":1,"kind":"pref","scope":"global","data":{}})", "missing field: key"},
      {"data an array", envelope_text("1", "pref", "global", "k", "[]"), "missing field: data"},
      {"companion global", envelope_text("1", "mode_platform", "global"), "scope mismatch: mode_platform cannot be global"},
      {"dictation macos", envelope_text("1", "dictation", "macos"), "scope mismatch: dictation cannot be macos"},
      {"too deep", envelope_text("1", "pref", "global", "k", "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}"),
       "invalid JSON: nesting deeper than 128"},
  };
  for (const auto& c : cases) {
    auto e = parse_envelope(c.text);
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().message(), c.error) << c.name;
  }
  // The key says global in all three, yet macos and ios pass too: parsing does not compare the key
  // with the scope. That check belongs to derive_record_id and scope_applies_here.
  for (const char* scope : {"global", "macos", "ios"}) EXPECT_TRUE(parse_envelope(envelope_text("1", "pref", scope))) << scope;
}

TEST(Envelopes, EncodeIsCanonicalAndReadsBack) {
  // Data is held as JSON text. Its members are deliberately out of order here, since encoding must
  // sort them inside data as well as in the envelope.
  Envelope env{"mode:m1", RecordKind::Mode, Scope::Global, R"({"name":"x","id":"m1"})"};
  auto text = encode_envelope(env);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"data":{"id":"m1","name":"x"},"key":"mode:m1","kind":"mode","scope":"global","v":1})");
  auto back = parse_envelope(*text);
  ASSERT_TRUE(back);
  // What comes back is the canonical text, id before name, not the text that was put in.
  EXPECT_EQ(back->data, R"({"id":"m1","name":"x"})");
  EXPECT_EQ(back->key, "mode:m1");
  auto extra = parse_envelope(R"({"v":1,"kind":"mode","scope":"global","key":"mode:m1","data":{},"later":true})");
  EXPECT_TRUE(extra) << "members of later versions are ignored";
}

TEST(CanonicalJson, OrdersKeysByTheirBytesAndWritesNumbersOnce) {
  nlohmann::json v = nlohmann::json::object();
  v["b"] = 1;
  // The key is é in UTF-8. Its first byte, C3, is above the ASCII letters, so it sorts after b. It
  // is written as raw bytes, while the control character in the value is escaped.
  v["\xC3\xA9"] = "x\x01";
  v["a"] = nlohmann::json::array({true, nullptr});
  EXPECT_EQ(canonical_json(v), "{\"a\":[true,null],\"b\":1,\"\xC3\xA9\":\"x\\u0001\"}");
  // A double with a whole value loses its fraction while it is small. At 2^53 it is written with
  // .0, and from 1e16 on with an exponent and the shortest digits. The integer type holding the
  // same 2^53 is written plainly, so the type matters as well as the value.
  EXPECT_EQ(write_canonical_json(3.0), "3");
  EXPECT_EQ(write_canonical_json(9007199254740992.0), "9007199254740992.0");
  EXPECT_EQ(write_canonical_json(1e16), "1e16");
  EXPECT_EQ(write_canonical_json(123456789012345680.0), "1.2345678901234568e17");
  EXPECT_EQ(write_canonical_json(std::int64_t{9007199254740992}), "9007199254740992");
  EXPECT_EQ(write_canonical_json(-5), "-5");
}

// A row kind takes its record id from the key, which must agree with data.id. Letter case in the
// UUID does not matter and the result is in lower case; the kind prefix must match exactly.
TEST(RecordIds, RowKindsUseTheirIdOthersAreNameBased) {
  std::string upper = kId;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string data = std::string(R"({"id":")") + kId + "\"}";
  auto lower_key = derive_record_id(kNamespace, {std::string("dictation:") + kId, RecordKind::Dictation, Scope::Global, data});
  auto upper_key = derive_record_id(kNamespace, {"dictation:" + upper, RecordKind::Dictation, Scope::Global, data});
  ASSERT_TRUE(lower_key);
  ASSERT_TRUE(upper_key);
  EXPECT_EQ(*lower_key, kId);
  EXPECT_EQ(*upper_key, kId);

  // The second id differs from data.id only in its last digit, e for d. The preference case has a
  // well-formed key, but its scope part, macos, contradicts the envelope's global.
  struct Case {
    const char* name;
    Envelope env;
    const char* error;
  } cases[] = {
      {"kind prefix in capitals", {"DICTATION:" + upper, RecordKind::Dictation, Scope::Global, data},
       "record identity mismatch: DICTATION:"},
      {"another id", {"dictation:0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6e", RecordKind::Dictation, Scope::Global, data},
       "record identity mismatch: dictation:0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6e is not dictation:"},
      {"no data id", {std::string("note:") + kId, RecordKind::Note, Scope::Global, "{}"}, "missing field: data.id"},
      {"pref of another scope", {"pref:macos:polish.model", RecordKind::Pref, Scope::Global, "{}"},
       "record identity mismatch: pref:macos:polish.model is not a pref key"},
      {"empty rest", {"mode:", RecordKind::Mode, Scope::Global, "{}"}, "record identity mismatch: mode: is not a mode key"},
      {"companion global", {"mode_platform:global:x", RecordKind::ModePlatform, Scope::Global, "{}"},
       "scope mismatch: mode_platform cannot be global"},
  };
  for (const auto& c : cases) {
    auto id = derive_record_id(kNamespace, c.env);
    ASSERT_FALSE(id) << c.name;
    // Compares only the start of the message, so each row may leave out what follows.
    EXPECT_EQ(id.error().message().substr(0, std::string(c.error).size()), c.error) << c.name;
  }
  // The other kinds get an id computed from the key text, where case does count: general.sounds
  // and General.sounds are two different records.
  auto a = derive_record_id(kNamespace, {"pref:global:general.sounds", RecordKind::Pref, Scope::Global, "{}"});
  auto b = derive_record_id(kNamespace, {"pref:global:General.sounds", RecordKind::Pref, Scope::Global, "{}"});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // In the text form of a UUID, index 14 is the version digit: 8 digits, a dash, 4 digits and a
  // dash come before it.
  EXPECT_EQ((*a)[14], '5');
}

TEST(RecordIds, UuidV5NeedsASixteenByteNamespace) {
  // One byte short. The length is checked at run time and reported as an error, even with an empty
  // name.
  const std::array<std::uint8_t, 15> short_ns{};
  auto id = uuid_v5(short_ns, {});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "invalid key material: namespace is 15 bytes, not 16");
  // RFC 9562's DNS namespace and "python.org", a published version-5 value.
  const std::array<std::uint8_t, 16> dns{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  const std::string name = "python.org";
  // Passes the ten characters without the closing zero; one extra byte would give a different
  // UUID.
  auto v5 = uuid_v5(dns, {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  ASSERT_TRUE(v5);
  EXPECT_EQ(*v5, "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(PrefGroups, TableAndKeys) {
  // Pins the size of the table and its two ends, so adding or removing a group means changing this
  // test too.
  ASSERT_EQ(pref_groups().size(), 60u);
  EXPECT_EQ(pref_groups().front().name, "general.backtrack");
  EXPECT_EQ(pref_groups().back().name, "stt.english_profile");
  const PrefGroup* sounds = pref_group("general.sounds");
  ASSERT_NE(sounds, nullptr);
  // A group can cover several settings that travel as one record. One without a longer list, such
  // as history.enabled, has its own name as its only path.
  EXPECT_EQ(sounds->member_paths().size(), 4u);
  EXPECT_EQ(pref_group("history.enabled")->member_paths(), std::vector<std::string_view>{"history.enabled"});
  EXPECT_EQ(pref_group("nope"), nullptr);
  auto key = parse_pref_key("pref:macos:polish.model");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->scope, Scope::Macos);
  EXPECT_EQ(key->group, "polish.model");
  // In turn: no scope, scope without a group, empty group, wrong prefix, no colon at all. The
  // error quotes the whole key each time.
  for (const char* bad : {"pref:", "pref:global", "pref:global:", "prefs:global:x", "pref"}) {
    auto k = parse_pref_key(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().message(), std::string("invalid record: ") + bad + " is not a pref key");
  }
}

// Three outcomes are kept apart: true for a record used here, false for a valid one meant for
// elsewhere or not known here, and an error for a contradiction. polish.model under global in both
// key and scope is false, while a macos key under global scope is an error.
TEST(ScopeAppliesHere, PlatformsAndScopes) {
  struct Case {
    const char* name;
    Envelope env;
    // A record of iOS scope is answered with false before its key is read, which is why the key
    // "garbage" gives no error.
    std::optional<bool> applies;  // nothing: fails
    const char* error = "";
  } cases[] = {
      {"per-platform group in own scope", {"pref:macos:polish.model", RecordKind::Pref, Scope::Macos, "{}"}, true},
      {"same key under global", {"pref:macos:polish.model", RecordKind::Pref, Scope::Global, "{}"}, std::nullopt,
       "scope mismatch: pref:macos:polish.model"},
      {"ios scope, no key check", {"garbage", RecordKind::Pref, Scope::Ios, "{}"}, false},
      {"ios-only group", {"pref:global:session.idle_timeout", RecordKind::Pref, Scope::Global, "{}"}, false},
      {"shared group", {"pref:global:general.backtrack", RecordKind::Pref, Scope::Global, "{}"}, true},
      {"per-platform group under global", {"pref:global:polish.model", RecordKind::Pref, Scope::Global, "{}"}, false},
      {"unknown group", {"pref:global:nope", RecordKind::Pref, Scope::Global, "{}"}, false},
      {"not a pref key", {"pref-global", RecordKind::Pref, Scope::Global, "{}"}, std::nullopt,
       "invalid record: pref-global is not a pref key"},
      {"own companion", {"mode_platform:macos:m", RecordKind::ModePlatform, Scope::Macos, "{}"}, true},
      {"ios companion", {"mode_platform:ios:m", RecordKind::ModePlatform, Scope::Ios, "{}"}, false},
      {"global companion", {"mode_platform:global:m", RecordKind::ModePlatform, Scope::Global, "{}"}, std::nullopt,
       "scope mismatch: mode_platform cannot be global"},
      {"row", {"note:x", RecordKind::Note, Scope::Global, "{}"}, true},
      {"row under macos", {"note:x", RecordKind::Note, Scope::Macos, "{}"}, std::nullopt,
       "scope mismatch: note cannot be macos"},
  };
  for (const auto& c : cases) {
    auto r = scope_applies_here(Platform::Macos, c.env);
    // An empty applies means that the call must fail with the given message.
    if (c.applies) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.applies) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(DecideIncoming, LaterStampsWinTiesKeepLocal) {
  const Envelope live{"pref:global:general.backtrack", RecordKind::Pref, Scope::Global, "{}"};
  const Envelope unknown_group{"pref:global:nope", RecordKind::Pref, Scope::Global, "{}"};
  // Stamps compare by time, then counter, then node. Against this one, 0002-00000000 is later
  // although its node is lower, and 0001-00000000 is earlier by its node alone.
  const LocalCopy local{"1700000000000-0001-00000001", false};
  // The same stamp as local, but marked opaque. Even a much later deletion is answered with
  // NotHere, where the readable copy would take it.
  const LocalCopy opaque{"1700000000000-0001-00000001", true};
  struct Case {
    const char* name;
    // Null pointers carry meaning in this table: no local copy here, and a deletion in incoming.
    const LocalCopy* local;
    const char* hlc;
    const Envelope* incoming;
    Decision decision;
  } cases[] = {
      {"no local copy", nullptr, "1600000000000-0000-00000001", &live, Decision::Apply},
      {"later", &local, "1700000000000-0002-00000000", &live, Decision::Apply},
      {"equal", &local, "1700000000000-0001-00000001", &live, Decision::KeepLocal},
      {"earlier", &local, "1700000000000-0001-00000000", &live, Decision::KeepLocal},
      {"unknown group", &local, "1800000000000-0000-00000000", &unknown_group, Decision::NotHere},
      {"deletion, none here", nullptr, "1700000000000-0001-00000001", nullptr, Decision::Apply},
      {"deletion of opaque copy", &opaque, "1800000000000-0000-00000000", nullptr, Decision::NotHere},
      {"later deletion", &local, "1800000000000-0000-00000000", nullptr, Decision::Apply},
  };
  // Whether the record belongs here is settled apart from the stamps: the unknown group has a
  // later stamp and still gives NotHere.
  for (const auto& c : cases) {
    auto d = decide_incoming(Platform::Macos, c.local, c.hlc, c.incoming);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(*d, c.decision) << c.name;
  }
  // The incoming stamp is checked even when there is no local copy to compare it with.
  auto bad = decide_incoming(Platform::Macos, nullptr, "17000-0-0", &live);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid HLC: 17000-0-0");
  // A malformed local stamp is an error too; it is not treated as older, which would let the
  // incoming record win.
  const LocalCopy broken{"x", false};
  EXPECT_FALSE(decide_incoming(Platform::Macos, &broken, "1700000000000-0001-00000001", &live));
}

}  // namespace
}  // namespace vorbellix_sync
