// Node ids, clock stamps, text normalisation and the error texts.
#include <gtest/gtest.h>

#include "vorbellix_sync/ids.hpp"

namespace vorbellix_sync {
namespace {

// Eight hex digits are enough, and text after them is ignored, so a whole UUID gives the node
// 0x0a1b2c3d. Seven digits, or a non-hex character among the first eight, are refused.
TEST(NodeIds, FirstEightHexDigitsInEitherCase) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> node;
  } cases[] = {
      {"0A1B2C3D", 0x0a1b2c3d},
      {"0a1b2c3d", 0x0a1b2c3d},
      {"0a1b2c3d-1111-7222-8333-444455556666", 0x0a1b2c3d},
      {"ffffffff", 0xffffffff},
      {"0a1b2c3", std::nullopt},
      {"0a1b2g3d", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto n = parse_node_id(c.text);
    if (c.node) {
      ASSERT_TRUE(n) << c.text;
      EXPECT_EQ(*n, *c.node) << c.text;
    } else {
      ASSERT_FALSE(n) << c.text;
      // The error repeats the refused text unchanged, even when it is empty.
      EXPECT_EQ(n.error().message(), std::string("invalid id: ") + c.text);
    }
  }
}

// A stamp is 13 decimal digits of milliseconds, 4 hex digits of counter and 8 of node, joined by
// hyphens.
TEST(ClockStamps, ParseFormatAndOrder) {
  auto largest = parse_hlc("9999999999999-ffff-ffffffff");
  ASSERT_TRUE(largest);
  EXPECT_EQ(*largest, (Hlc{9999999999999, 0xffff, 0xffffffff}));
  // Unlike node ids, stamps accept lower-case hex only. The other cases have 12 or 14 time digits,
  // a wrong separator, unpadded fields, no text, or a letter in the time.
  for (const char* bad : {"1700000000000-0001-0A1B2C3D", "1700000000000-000A-0a1b2c3d", "170000000000-0001-0a1b2c3d",
                          "17000000000000-0001-0a1b2c3d", "1700000000000_0001-0a1b2c3d", "17000-0-0", "",
                          "170000000000a-0001-0a1b2c3d"}) {
    auto h = parse_hlc(bad);
    ASSERT_FALSE(h) << bad;
    EXPECT_EQ(h.error().message(), std::string("invalid HLC: ") + bad);
  }
  for (Hlc h : {Hlc{0, 0, 0}, Hlc{1700000000000, 1, 0x0a1b2c3d}, Hlc{9999999999999, 0xffff, 0xffffffff}}) {
    auto text = format_hlc(h);
    ASSERT_TRUE(text);
    // 13 + 1 + 4 + 1 + 8 characters; the zero stamp is as long as the largest because each field
    // is padded.
    EXPECT_EQ(text->size(), 27u);
    EXPECT_EQ(*parse_hlc(*text), h);
  }
  EXPECT_EQ(*format_hlc({5, 1, 9}), "0000000000005-0001-00000009");
  // Ten to the thirteenth needs 14 digits, so formatting fails instead of widening the field.
  auto past = format_hlc({10'000'000'000'000ULL, 0, 0});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "invalid HLC: 10000000000000 ms is past 13 digits");
  // Time is compared first, then the counter, then the node: counter 2 with node 0 comes after
  // counter 1 with node 9.
  EXPECT_LT((Hlc{5, 1, 9}), (Hlc{5, 2, 0}));
  EXPECT_LT((Hlc{5, 2, 0}), (Hlc{6, 0, 0}));
  EXPECT_LT((Hlc{5, 2, 0}), (Hlc{5, 2, 1}));
}

// Full-width letters become plain ones, runs of white space shrink to one space, and the ends are
// trimmed. Sharp s stays as it is, so this is lower-casing and not full case folding. Some
// literals are split because a hex escape would otherwise swallow a following E or b.
TEST(TextNormalisation, FoldsWidthCaseAndWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  \xEF\xBC\xA3\xEF\xBD\x81\xEF\xBD\x86\xC3\xA9\tAU  lait ", "caf\xC3\xA9 au lait"},
      {" \t\n ", ""},
      {"", ""},
      {"Stra\xC3\x9F" "E", "stra\xC3\x9F" "e"},
      {"\xE2\x84\xAB", "\xC3\xA5"},  // the Angstrom sign: NFKC gives A with ring, then lower case
      {"a\xE2\x80\x83" "b", "a b"},   // an em space is white space
      {"caf\x65\xCC\x81", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text(c.in), c.out) << c.in;
}

// Kinds made with a number put it inside the sentence, while DecryptionFailed and WrongSecret have
// fixed texts with no detail after them.
TEST(SyncErrorTexts, EachVariantHasItsPrefix) {
  using K = SyncError::Kind;
  struct Case {
    SyncError e;
    const char* text;
  } cases[] = {
      {SyncError::make(K::InvalidJson, "x"), "invalid JSON: x"},
      {SyncError::make(K::InvalidHlc, "x"), "invalid HLC: x"},
      {SyncError::make(K::InvalidId, "x"), "invalid id: x"},
      {SyncError::make(K::InvalidKeyMaterial, "x"), "invalid key material: x"},
      {SyncError::make(K::NoSuchKind, "x"), "unknown record kind: x"},
      {SyncError::make(K::NoSuchGroup, "x"), "unknown settings group: x"},
      {SyncError::with_number(K::UnsupportedVersion, 2), "unsupported plaintext version 2"},
      {SyncError::make(K::MissingField, "x"), "missing field: x"},
      {SyncError::make(K::InvalidRecord, "x"), "invalid record: x"},
      {SyncError::make(K::IdentityMismatch, "x"), "record identity mismatch: x"},
      {SyncError::make(K::ScopeMismatch, "x"), "scope mismatch: x"},
      {SyncError::with_number(K::PlaintextTooLarge, 7), "plaintext of 7 bytes is over the limit"},
      {SyncError::make(K::DecryptionFailed, ""), "decryption failed"},
      {SyncError::make(K::WrongSecret, ""), "the passphrase or recovery code does not open the key"},
      {SyncError::make(K::KeyDerivationFailed, "x"), "key derivation failed: x"},
      {SyncError::make(K::InvalidRecoveryCode, "x"), "invalid recovery code: x"},
      {SyncError::make(K::RandomSourceFailed, "x"), "random source failed: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

}  // namespace
}  // namespace vorbellix_sync
