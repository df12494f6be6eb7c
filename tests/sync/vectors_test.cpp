// The frozen byte layout: tests/fixtures/sync_vectors.json, computed by make_sync_vectors.py with
// other implementations, reproduced and opened byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vorbellix_sync/crypto/labels.hpp"
#include "vorbellix_sync/crypto/recovery.hpp"
#include "vorbellix_sync/crypto/seal.hpp"
#include "vorbellix_sync/crypto/wrap.hpp"
#include "vorbellix_sync/records.hpp"
#include "sync/hex.hpp"

namespace vorbellix_sync {
namespace {

using nlohmann::json;

// get throws if the member is not a string, so a damaged vector file fails the test instead of
// giving empty bytes.
Bytes hex_bytes(const json& v) { return vorbellix_sync::testing::from_hex(v.get<std::string>()); }
using vorbellix_sync::testing::to_hex;

json load_vectors() {
  // Without VX_SOURCE_DIR the path is relative to the working directory, so the tests must then
  // start in the source root.
  const char* root = std::getenv("VX_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/fixtures/sync_vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that could not be opened leaves the stream empty, and parsing an empty text throws, so
  // a missing file cannot pass unnoticed.
  return json::parse(ss.str());
}

RecordHeader header_of(const json& r) {
  return RecordHeader{r["record_id"].get<std::string>(), *parse_record_kind(r["kind"].get<std::string>()),
                      r["hlc"].get<std::string>(), r["key_version"].get<std::uint32_t>(), r["deleted"].get<bool>()};
}

// gtest builds a new object for each test. v must stay above keys: members are initialised in the
// order of declaration, and keys reads the master key from v.
struct FrozenVectors : ::testing::Test {
  json v = load_vectors();
  SyncKeys keys = *derive_sync_keys(hex_bytes(v["master_key"]));
};

TEST_F(FrozenVectors, DerivedKeysAndKeyId) {
  EXPECT_EQ(to_hex(keys.enc_key), v["enc_key"]);
  EXPECT_EQ(to_hex(keys.id_namespace), v["id_namespace"]);
  const auto digest = sha256_digest(keys.id_namespace);
  // The key id is the first 8 bytes of the digest, 16 hex digits.
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>(digest.data(), 8)), v["key_id"]);
  for (const auto& u : v["uuid_v5"]) {
    const std::string name = u["name"];
    EXPECT_EQ(*uuid_v5(keys.id_namespace, as_bytes(name)), u["id"]) << name;
  }
}

TEST_F(FrozenVectors, RecordReproducedAndOpened) {
  const auto& r = v["record"];
  const Envelope env{r["key"], RecordKind::Pref, *parse_scope(r["scope"].get<std::string>()), r["data"]};
  // The encoding is compared before anything is sealed, so a change of layout shows up here and
  // not merely as a different ciphertext.
  const std::string plaintext = *encode_envelope(env);
  EXPECT_EQ(plaintext, r["plaintext"]);
  EXPECT_EQ(*derive_record_id(keys.id_namespace, env), r["record_id"]);
  const RecordHeader h = header_of(r);
  EXPECT_EQ(*record_aad(h), r["aad"]);
  // The nonce comes from the vectors, since a fresh one would give another ciphertext on each run.
  const auto sealed = seal_record_with_nonce(keys.enc_key, h, plaintext, hex_bytes(r["nonce"]));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(to_hex(sealed->ciphertext), r["ciphertext"]);
  // Opens the bytes of the file, not those just sealed, so a mistake made alike in sealing and
  // opening would still be caught.
  auto opened = open_record(keys, h, hex_bytes(r["nonce"]), hex_bytes(r["ciphertext"]));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, env);
}

TEST_F(FrozenVectors, TombstoneReproducedAndOpened) {
  const auto& t = v["tombstone"];
  const RecordHeader h = header_of(t);
  EXPECT_EQ(*record_aad(h), t["aad"]);
  // A tombstone is sealed over an empty text, so what the seal vouches for is the header.
  const auto sealed = seal_record_with_nonce(keys.enc_key, h, "", hex_bytes(t["nonce"]));
  EXPECT_EQ(to_hex(sealed->ciphertext), t["ciphertext"]);
  EXPECT_TRUE(open_tombstone(keys.enc_key, h, hex_bytes(t["nonce"]), hex_bytes(t["ciphertext"])));
}

TEST_F(FrozenVectors, WrappedCopiesReproducedAndUnwrapped) {
  for (const auto& w : v["wrapped"]) {
    const Slot slot = w["slot"] == "recovery" ? Slot::Recovery : Slot::Passphrase;
    const KdfParams params{hex_bytes(w["salt"]), w["m_kib"], w["t"], w["p"]};
    const std::string typed = w["typed"];
    EXPECT_EQ(*normalize_secret(slot, typed), w["secret"]);
    EXPECT_EQ(wrap_aad(slot, 1), w["aad"]);
    const auto wk = derive_wrapping_key(as_bytes(w["secret"].get<std::string>()), params);
    ASSERT_TRUE(wk);
    EXPECT_EQ(to_hex(*wk), w["wrapping_key"]) << "libargon2 and libsodium agree";
    // Takes the text as typed, while derive_wrapping_key above got the normalised secret. Equal
    // bytes show that wrapping normalises by itself.
    const auto copy = wrap_master_key(hex_bytes(v["master_key"]), typed, slot, params, hex_bytes(w["nonce"]));
    ASSERT_TRUE(copy);
    EXPECT_EQ(to_hex(copy->wrapped), w["wrapped"]);
    const WrappedKey stored{params, hex_bytes(w["nonce"]), hex_bytes(w["wrapped"]), w["key_version"], slot};
    const auto master = unwrap_master_key(stored, typed, slot);
    ASSERT_TRUE(master);
    EXPECT_EQ(to_hex(*master), v["master_key"]);
  }
}

TEST(Labels, AllFourDiffer) {
  const std::string_view all[] = {labels::kRecordDomain, labels::kEncryptionKeyInfo, labels::kIdNamespaceInfo,
                                  labels::kWrapDomain};
  // Compares each pair once, six in all. The bound is the length of the array, so both must change
  // together.
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = i + 1; j < 4; ++j) EXPECT_NE(all[i], all[j]);
}

}  // namespace
}  // namespace vorbellix_sync
