// Record sealing: the primitives against their published vectors, sealing and opening, and a
// table of tampered records.
#include <gtest/gtest.h>

#include "vorbellix_sync/crypto/seal.hpp"
#include "vorbellix_sync/records.hpp"
#include "sync/hex.hpp"

namespace vorbellix_sync {
namespace {

using vorbellix_sync::testing::from_hex;
using vorbellix_sync::testing::to_hex;

// The vectors check the primitives against outside values, since a round trip alone would also
// pass if both directions shared a mistake.
TEST(Primitives, PublishedVectors) {
  // NIST GCM test cases 13, 14 and 16 (AES-256, 96-bit IV).
  struct Gcm {
    const char *key, *iv, *aad, *plain, *cipher_and_tag;
  } gcm[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& v : gcm) {
    // The result is the ciphertext with the 16-byte tag appended. With empty plaintext the tag is
    // all there is.
    auto sealed = aes256_gcm_encrypt(from_hex(v.key), from_hex(v.iv), from_hex(v.aad), from_hex(v.plain));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(to_hex(*sealed), v.cipher_and_tag);
    auto opened = aes256_gcm_decrypt(from_hex(v.key), from_hex(v.iv), from_hex(v.aad), *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(to_hex(*opened), v.plain);
  }
  // RFC 5869 test case 3: SHA-256, no salt, no info.
  Bytes okm(42);
  // The size of the output buffer sets how many bytes are derived, here 42. The input key is 22
  // bytes of 0x0b.
  ASSERT_TRUE(hkdf_sha256(Bytes(22, 0x0b), "", okm));
  EXPECT_EQ(to_hex(okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  const std::string abc = "abc";
  EXPECT_EQ(to_hex(sha256_digest(as_bytes(abc))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Wrong key and nonce sizes are named in the error. A ciphertext of 15 bytes can't hold a tag, and
// one of 16 is a bare tag that does not verify; both give the same plain failure.
TEST(Primitives, LengthChecksComeFirst) {
  struct Case {
    std::size_t key, nonce, cipher;
    const char* error;
  } cases[] = {
      {31, 12, 16, "invalid key material: key is 31 bytes, not 32"},
      {32, 11, 16, "invalid key material: nonce is 11 bytes, not 12"},
      {32, 12, 15, "decryption failed"},
      {32, 12, 16, "decryption failed"},
  };
  for (const auto& c : cases) {
    auto r = aes256_gcm_decrypt(Bytes(c.key), Bytes(c.nonce), {}, Bytes(c.cipher));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The master key is held to 32 bytes too, before any key is derived from it.
  auto keys = derive_sync_keys(Bytes(31));
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message(), "invalid key material: master key is 31 bytes, not 32");
}

// One valid record for the tests below. The header and the envelope agree on id and kind, which
// opening checks. The member plaintext is built from env, so it must stay declared after it.
struct Sealing : ::testing::Test {
  SyncKeys keys = *derive_sync_keys(Bytes(32, 7));
  Envelope env{"dictation:0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d", RecordKind::Dictation, Scope::Global,
               R"({"id":"0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d","raw_text":"hi"})"};
  RecordHeader header{"0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d", RecordKind::Dictation, "1700000000000-0000-0a1b2c3d", 1, false};
  std::string plaintext = *encode_envelope(env);
};

// Sealing the same plaintext twice must give different nonces, because GCM loses its protection
// when a nonce is used again with one key. The nonce therefore has to be kept beside the
// ciphertext.
TEST_F(Sealing, FreshNonceEachTimeAndBothOpen) {
  auto a = seal_record(keys.enc_key, header, plaintext);
  auto b = seal_record(keys.enc_key, header, plaintext);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  // Sealing adds just the 16-byte tag; the nonce is returned separately.
  EXPECT_EQ(a->ciphertext.size(), plaintext.size() + 16);
  EXPECT_EQ(*open_record(keys, header, a->nonce, a->ciphertext), *parse_envelope(plaintext));
  EXPECT_EQ(*open_record(keys, header, b->nonce, b->ciphertext), *parse_envelope(plaintext));
  // Sealed under an upper-case id and opened under the lower-case one: the id is normalised before
  // it is authenticated, so the way it is written does not matter.
  RecordHeader upper = header;
  upper.record_id = "0A1B2C3D-4E5F-7A8B-9C0D-1E2F3A4B5C6D";
  auto c = seal_record(keys.enc_key, upper, plaintext);
  EXPECT_TRUE(open_record(keys, header, c->nonce, c->ciphertext));
}

// The cap counts plaintext bytes and is inclusive: 1048560 passes and 1048561 fails. With the
// 16-byte tag, the largest record is 1048576 bytes, exactly 1 MiB. Sealing does not parse its
// input, so plain x characters will do.
TEST_F(Sealing, PlaintextCap) {
  EXPECT_TRUE(seal_record(keys.enc_key, header, std::string(kMaxPlaintext, 'x')));
  auto over = seal_record(keys.enc_key, header, std::string(kMaxPlaintext + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "plaintext of 1048561 bytes is over the limit");
}

// Id, kind, clock and key version are all authenticated with the ciphertext, so changing one of
// them fails just as a flipped byte does.
TEST_F(Sealing, TamperedRecordsDoNotOpen) {
  const auto sealed = *seal_record(keys.enc_key, header, plaintext);
  const auto tomb = *seal_tombstone(keys.enc_key, RecordHeader{header.record_id, header.kind, header.hlc, 1, true});
  // A tombstone seals empty plaintext, which leaves only the tag.
  EXPECT_EQ(tomb.ciphertext.size(), 16u);
  struct Case {
    const char* name;
    // Each change gets fresh copies of the header, nonce and ciphertext, so cases don't affect one
    // another. The live record shown as a tombstone is cut to 16 bytes to have a tombstone's
    // length; it must then fail on the tag. A malformed clock or id is reported by its own error
    // instead of as a failed decryption.
    std::function<void(RecordHeader&, Bytes& nonce, Bytes& cipher)> change;
    bool as_tombstone;
    const char* error;
  } cases[] = {
      {"other clock", [](RecordHeader& h, Bytes&, Bytes&) { h.hlc = "1700000000000-0001-0a1b2c3d"; }, false, "decryption failed"},
      {"other key version", [](RecordHeader& h, Bytes&, Bytes&) { h.key_version = 2; }, false, "decryption failed"},
      {"other kind", [](RecordHeader& h, Bytes&, Bytes&) { h.kind = RecordKind::Note; }, false, "decryption failed"},
      {"other id", [](RecordHeader& h, Bytes&, Bytes&) { h.record_id = "0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6e"; }, false,
       "decryption failed"},
      {"flipped byte", [](RecordHeader&, Bytes&, Bytes& c) { c[3] ^= 1; }, false, "decryption failed"},
      {"flipped tag", [](RecordHeader&, Bytes&, Bytes& c) { c.back() ^= 0x80; }, false, "decryption failed"},
      {"other nonce", [](RecordHeader&, Bytes& n, Bytes&) { n[0] ^= 1; }, false, "decryption failed"},
      {"cut short", [](RecordHeader&, Bytes&, Bytes& c) { c.resize(10); }, false, "decryption failed"},
      {"live shown as tombstone", [](RecordHeader& h, Bytes&, Bytes& c) { h.deleted = true; c.resize(16); }, true,
       "decryption failed"},
      {"header deleted, opened live", [](RecordHeader& h, Bytes&, Bytes&) { h.deleted = true; }, false,
       "invalid record: a tombstone is opened with open_tombstone"},
      {"malformed clock", [](RecordHeader& h, Bytes&, Bytes&) { h.hlc = "17000-0-0"; }, false, "invalid HLC: 17000-0-0"},
      {"malformed id", [](RecordHeader& h, Bytes&, Bytes&) { h.record_id = "x"; }, false, "invalid id: x"},
  };
  for (const auto& c : cases) {
    RecordHeader h = header;
    Bytes nonce = sealed.nonce, cipher = sealed.ciphertext;
    c.change(h, nonce, cipher);
    // The choice of opener is separate from the deleted flag, so that a deleted header can also be
    // given to the live opener.
    const std::string error = c.as_tombstone ? open_tombstone(keys.enc_key, h, nonce, cipher).error().message()
                                             : open_record(keys, h, nonce, cipher).error().message();
    EXPECT_EQ(error, c.error) << c.name;
  }
  // The untouched tombstone opens, which shows that the refusals around it come from the changes
  // made.
  EXPECT_TRUE(open_tombstone(keys.enc_key, RecordHeader{header.record_id, header.kind, header.hlc, 1, true}, tomb.nonce,
                             tomb.ciphertext));
  // The mirror of the earlier case: a real tombstone with a live header is refused for its flag,
  // before decryption is reported as failing.
  EXPECT_EQ(open_tombstone(keys.enc_key, header, tomb.nonce, tomb.ciphertext).error().message(),
            "invalid record: a tombstone's header says deleted");
  // A different master key gives a different encryption key, so the unchanged record does not
  // open.
  const auto other_keys = *derive_sync_keys(Bytes(32, 8));
  EXPECT_EQ(open_record(other_keys, header, sealed.nonce, sealed.ciphertext).error().message(), "decryption failed");
}

// These records are sealed with the right key and the very header they are opened with, so the tag
// verifies. What is tested are the checks on the content, which catch a sealer that holds the key
// but writes something inconsistent.
TEST_F(Sealing, OpenedContentMustMatchTheHeader) {
  RecordHeader deleted = header;
  deleted.deleted = true;
  // seal_record accepts a deleted header and data together, so the rule that a tombstone is empty
  // has to be enforced on opening.
  const auto one_byte = *seal_record(keys.enc_key, deleted, "x");
  EXPECT_EQ(open_tombstone(keys.enc_key, deleted, one_byte.nonce, one_byte.ciphertext).error().message(),
            "invalid record: a tombstone carries no data");
  // 64 bytes plus the 16-byte tag make 80, and the error reports that sealed length.
  const auto long_one = *seal_record(keys.enc_key, deleted, std::string(64, 'x'));
  EXPECT_EQ(open_tombstone(keys.enc_key, deleted, long_one.nonce, long_one.ciphertext).error().message(),
            "invalid record: a tombstone of 80 bytes");

  // Kind and key are changed together, so the envelope is consistent in itself and disagrees only
  // with the header's label.
  Envelope note = env;
  note.kind = RecordKind::Note;
  note.key = "note:0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d";
  const auto mislabelled = *seal_record(keys.enc_key, header, *encode_envelope(note));
  EXPECT_EQ(open_record(keys, header, mislabelled.nonce, mislabelled.ciphertext).error().message(),
            "record identity mismatch: sealed as note, labelled dictation");

  // The header's id ends in 6e while the envelope key still ends in 6d. Opening derives the id
  // from the envelope again and compares it, so a record can't be stored under another record's
  // id.
  RecordHeader moved = header;
  moved.record_id = "0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6e";
  const auto elsewhere = *seal_record(keys.enc_key, moved, plaintext);
  EXPECT_EQ(open_record(keys, moved, elsewhere.nonce, elsewhere.ciphertext).error().message(),
            "record identity mismatch: dictation:0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d derives "
            "0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d, not 0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6e");
  // Decryption succeeds here and parsing fails. Only the kind of error is compared, not its text.
  const auto junk = *seal_record(keys.enc_key, header, "not json");
  EXPECT_EQ(open_record(keys, header, junk.nonce, junk.ciphertext).error().kind, SyncError::Kind::InvalidJson);
}

// Derivation is deterministic: the same master key must give the same keys and record ids each
// time, or a record could not be found again under its id.
TEST_F(Sealing, SameMasterKeySameIds) {
  const auto again = *derive_sync_keys(Bytes(32, 7));
  EXPECT_EQ(again.enc_key, keys.enc_key);
  EXPECT_EQ(again.id_namespace, keys.id_namespace);
  // The id namespace must not repeat the first 16 bytes of the encryption key, so that using it
  // for ids exposes none of the key.
  EXPECT_NE(std::vector<std::uint8_t>(keys.enc_key.begin(), keys.enc_key.begin() + 16),
            std::vector<std::uint8_t>(keys.id_namespace.begin(), keys.id_namespace.end()));
  // A preference key holds no UUID to reuse, so its record id depends on the namespace, unlike the
  // dictation above, whose id is the one in its key.
  const Envelope pref{"pref:global:general.backtrack", RecordKind::Pref, Scope::Global, "{}"};
  EXPECT_EQ(*derive_record_id(keys.id_namespace, pref), *derive_record_id(again.id_namespace, pref));
}

}  // namespace
}  // namespace vorbellix_sync
