// Wrapping the master key under a passphrase or a recovery code, and recovery codes.
#include <gtest/gtest.h>

#include "vorbellix_sync/crypto/recovery.hpp"
#include "vorbellix_sync/crypto/wrap.hpp"

namespace vorbellix_sync {
namespace {

// Small costs: the tests check the format, not the hardness.
KdfParams cheap(std::uint32_t m_kib = 64, std::uint32_t t = 1, std::uint32_t p = 1, std::size_t salt = 16) {
  // salt is the length of the salt, not its content: 16 gives sixteen bytes of 0x5a.
  return KdfParams{Bytes(salt, 0x5a), m_kib, t, p};
}

// 32 bytes is the length wrap_master_key demands.
const Bytes kMaster(32, 0x42);
// A fixed nonce of 12 bytes, the usual length for GCM, keeps the copies the same from run to run.
const Bytes kNonce(12, 0x07);

TEST(RecoveryCodes, CheckSymbols) {
  // The 27 values are places in the alphabet, and the check is the 28th symbol. A one in the first
  // place gives 8 and in the second gives 9, so the position counts and not just the sum.
  struct Case {
    std::array<std::uint8_t, 27> values;
    char check;
  } cases[] = {
      {{}, 'A'},
      {[] { std::array<std::uint8_t, 27> v{}; v.fill(31); return v; }(), '5'},
      {[] { std::array<std::uint8_t, 27> v{}; v[0] = 1; return v; }(), '8'},
      {[] { std::array<std::uint8_t, 27> v{}; v[1] = 1; return v; }(), '9'},
  };
  for (const auto& c : cases) EXPECT_EQ(kRecoveryAlphabet[recovery_check_value(c.values)], c.check);
}

TEST(RecoveryCodes, GeneratedCodesParseInAnyTypedForm) {
  // The codes are random, so one round would try too few of the symbols.
  for (int i = 0; i < 20; ++i) {
    auto code = generate_recovery_code();
    ASSERT_TRUE(code);
    // Seven groups of four symbols with six dashes between them: 28 + 6 = 34.
    ASSERT_EQ(code->size(), 34u);
    std::string bare;
    for (char c : *code)
      if (c != '-') bare.push_back(c);
    EXPECT_EQ(*parse_recovery_code(*code), bare);
    std::string lower = *code, spaced = *code;
    // tolower is undefined for a negative char, hence the cast to unsigned char.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : spaced)
      if (c == '-') c = ' ';
    EXPECT_EQ(*parse_recovery_code(lower), bare);
    // Spaces may stand for the dashes, and blanks, tabs and line ends around the code are ignored.
    EXPECT_EQ(*parse_recovery_code(" " + spaced + "\t\n"), bare);
    EXPECT_EQ(*parse_recovery_code(bare), bare);
  }
}

TEST(RecoveryCodes, TypingErrors) {
  // Valid because 27 zero values have the check symbol A, as the first case of CheckSymbols shows.
  const std::string code = "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA";
  ASSERT_TRUE(parse_recovery_code(code));
  // A wrong symbol and a wrong check symbol give the same message, since the check cannot tell
  // which was mistyped. A foreign character is named after conversion to upper case, so i is
  // reported as I, and one of two bytes is named whole. That literal is split because the A's
  // after \x84 would be read as more hex digits.
  struct Case {
    std::string typed;
    const char* error;
  } cases[] = {
      {"BAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA", "invalid recovery code: the check character does not match"},
      {"AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAB", "invalid recovery code: the check character does not match"},
      {"AAAA-AAAA-AAOA-AAAA-AAAA-AAAA-AAAA", "invalid recovery code: O is not in the alphabet"},
      {"AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAA1", "invalid recovery code: 1 is not in the alphabet"},
      {"AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-iAAA", "invalid recovery code: I is not in the alphabet"},
      {"AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-\xC3\x84" "AAA", "invalid recovery code: \xC3\x84 is not in the alphabet"},
      {"AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAA", "invalid recovery code: 27 characters, not 28"},
      {"", "invalid recovery code: 0 characters, not 28"},
  };
  for (const auto& c : cases) {
    auto r = parse_recovery_code(c.typed);
    ASSERT_FALSE(r) << c.typed;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(KeyWrapping, LimitsComeBeforeAnyMemory) {
  // The first cost is 2 GiB of memory, which must be refused from the numbers alone. The last case
  // has cheap costs, so the salt of 15 bytes is what fails.
  struct Case {
    KdfParams params;
    const char* error;
  } cases[] = {
      {cheap(2'097'152, 3, 1), "key derivation failed: cost m=2097152 t=3 p=1 is over the limit"},
      {cheap(64, 17, 1), "key derivation failed: cost m=64 t=17 p=1 is over the limit"},
      {cheap(64, 1, 9), "key derivation failed: cost m=64 t=1 p=9 is over the limit"},
      {cheap(64, 1, 1, 15), "invalid key material: salt of 15 bytes"},
  };
  for (const auto& c : cases) {
    auto k = derive_wrapping_key(as_bytes("secret"), c.params);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), c.error);
  }
  // Costs that are too low. Argon2 needs at least one pass, one lane and 8 KiB for each lane, so
  // m=4 fails. The kind of the error is compared, not its text.
  for (auto params : {cheap(64, 0, 1), cheap(64, 1, 0), cheap(4, 1, 1)}) {
    auto k = derive_wrapping_key(as_bytes("secret"), params);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().kind, SyncError::Kind::KeyDerivationFailed) << k.error().message();
  }
  // m=64 is just enough for eight lanes, 8 KiB each.
  EXPECT_TRUE(derive_wrapping_key(as_bytes("secret"), cheap(64, 1, 8, 32))) << "up to 8 lanes and longer salts";
}

TEST(KeyWrapping, RoundTripsAndRefusesTheWrongSecretOrSlot) {
  auto wrapped = wrap_master_key(kMaster, "Caf\xC3\xA9 au lait", Slot::Passphrase, cheap(), kNonce);
  ASSERT_TRUE(wrapped) << wrapped.error().message();
  // 32 bytes of key and the 16 bytes of the GCM tag.
  EXPECT_EQ(wrapped->wrapped.size(), 48u);
  EXPECT_EQ(wrapped->key_version, 1u);
  // Here the accent is a separate combining character, so wrapping and unwrapping must normalise
  // alike to reach the same key.
  auto back = unwrap_master_key(*wrapped, "Cafe\xCC\x81 au lait", Slot::Passphrase);
  ASSERT_TRUE(back) << "the decomposed accent types the same passphrase";
  EXPECT_EQ(Bytes(back->begin(), back->end()), kMaster);

  const std::string code = *generate_recovery_code();
  auto recovery = wrap_master_key(kMaster, code, Slot::Recovery, cheap(), kNonce);
  ASSERT_TRUE(recovery);
  EXPECT_TRUE(unwrap_master_key(*recovery, code, Slot::Recovery));

  // Other costs derive another wrapping key, so the tag does not match.
  WrappedKey altered_params = *wrapped;
  altered_params.kdf.t = 2;
  // The version takes no part in deriving the wrapping key, yet a changed one must still keep the
  // copy from opening.
  WrappedKey altered_version = *wrapped;
  altered_version.key_version = 2;
  WrappedKey short_copy = *wrapped;
  short_copy.wrapped.resize(20);
  // Malformed input has its own message, while a copy that does not open gives one message
  // whatever the cause. The pointers refer to locals above, which must outlive the table.
  struct Case {
    const char* name;
    const WrappedKey* copy;
    std::string typed;
    Slot slot;
    const char* error;
  } cases[] = {
      {"wrong passphrase", &*wrapped, "cafe au lait", Slot::Passphrase, "the passphrase or recovery code does not open the key"},
      {"code in the passphrase slot", &*recovery, code, Slot::Passphrase,
       "the passphrase or recovery code does not open the key"},
      {"altered params", &altered_params, "Caf\xC3\xA9 au lait", Slot::Passphrase,
       "the passphrase or recovery code does not open the key"},
      {"altered version", &altered_version, "Caf\xC3\xA9 au lait", Slot::Passphrase,
       "the passphrase or recovery code does not open the key"},
      {"empty passphrase", &*wrapped, "", Slot::Passphrase, "invalid key material: empty passphrase"},
      {"malformed code", &*recovery, "ABC", Slot::Recovery, "invalid recovery code: 3 characters, not 28"},
      {"cut copy", &short_copy, "Caf\xC3\xA9 au lait", Slot::Passphrase, "the passphrase or recovery code does not open the key"},
  };
  for (const auto& c : cases) {
    auto r = unwrap_master_key(*c.copy, c.typed, c.slot);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // The length is checked on wrapping too, so a short key never becomes a copy.
  auto short_master = wrap_master_key(Bytes(31), "x", Slot::Passphrase, cheap(), kNonce);
  EXPECT_EQ(short_master.error().message(), "invalid key material: master key is 31 bytes, not 32");
}

TEST(KeyWrapping, SealedContentOfAnotherLengthIsRefused) {
  // A copy whose sealed content is not 32 bytes, made with the right wrapping key.
  const KdfParams params = cheap();
  const auto wk = *derive_wrapping_key(as_bytes("pass"), params);
  // wrap_master_key refuses 31 bytes, so the copy is encrypted by hand. Its tag is valid, which
  // means the length has to be checked after decryption.
  WrappedKey copy{params, kNonce, *aes256_gcm_encrypt(wk, kNonce, as_bytes(wrap_aad(Slot::Passphrase, 1)), Bytes(31, 1)), 1,
                  Slot::Passphrase};
  EXPECT_EQ(unwrap_master_key(copy, "pass", Slot::Passphrase).error().message(), "invalid key material: wrapped key length");
}

}  // namespace
}  // namespace vorbellix_sync
