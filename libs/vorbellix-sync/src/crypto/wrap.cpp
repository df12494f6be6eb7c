/*
 * Seals a 32-byte master key under a key derived from a passphrase or recovery code, and opens it
 * again. Both directions take the same path: the typed text is normalised, Argon2id turns it into
 * a wrapping key, and AES-256-GCM runs with associated data built from slot and key version. Any
 * difference between the two sides in secret, KDF parameters, slot or version therefore makes
 * opening fail. Buffers holding the secret and the wrapping key are wiped as soon as they have
 * been used.
 */
#include "vorbellix_sync/crypto/wrap.hpp"

#include <argon2.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "crypto/openssl.hpp"
#include "vorbellix_sync/crypto/labels.hpp"
#include "vorbellix_sync/crypto/recovery.hpp"

namespace vorbellix_sync {

namespace {
using K = SyncError::Kind;
}  // namespace

std::string_view slot_name(Slot slot) { return slot == Slot::Passphrase ? "passphrase" : "recovery"; }

// Slot and version are authenticated, not encrypted. For the passphrase slot at version 1 the text
// is the domain label followed by "|passphrase|1"; altering the label or a slot name would leave
// existing wraps unopenable.
std::string wrap_aad(Slot slot, std::uint32_t key_version) {
  return std::string(labels::kWrapDomain) + "|" + std::string(slot_name(slot)) + "|" + std::to_string(key_version);
}

Result<std::array<std::uint8_t, 32>> derive_wrapping_key(std::span<const std::uint8_t> secret, const KdfParams& params) {
  if (params.salt.size() < kMinSaltSize)
    return fail(K::InvalidKeyMaterial, "salt of " + std::to_string(params.salt.size()) + " bytes");
  // When unwrapping, the costs come from the stored record, so they are bounded before Argon2
  // allocates memory or starts iterating.
  if (params.m_kib > kMaxMemoryKib || params.t > kMaxIterations || params.p > kMaxLanes)
    return fail(K::KeyDerivationFailed, "cost m=" + std::to_string(params.m_kib) + " t=" + std::to_string(params.t) +
                                            " p=" + std::to_string(params.p) + " is over the limit");
  std::array<std::uint8_t, 32> out{};
  const int rc = argon2id_hash_raw(params.t, params.m_kib, params.p, secret.data(), secret.size(), params.salt.data(),
                                   params.salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return fail(K::KeyDerivationFailed, argon2_error_message(rc));
  return out;
}

// NFC gives one byte sequence to a passphrase whether é arrives as one code point or as e plus a
// combining accent. Case and spaces still count.
Result<std::string> normalize_secret(Slot slot, std::string_view typed) {
  if (slot == Slot::Recovery) return parse_recovery_code(typed);
  if (typed.empty()) return fail(K::InvalidKeyMaterial, "empty passphrase");
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return fail(K::InvalidKeyMaterial, "Unicode normalisation is unavailable");
  const auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(typed.data(), static_cast<int32_t>(typed.size())));
  const icu::UnicodeString n = nfc->normalize(s, status);
  if (U_FAILURE(status)) return fail(K::InvalidKeyMaterial, "Unicode normalisation failed");
  std::string out;
  n.toUTF8String(out);
  return out;
}

Result<WrappedKey> wrap_master_key(std::span<const std::uint8_t> master_key, std::string_view typed, Slot slot,
                                   const KdfParams& params, std::span<const std::uint8_t> nonce) {
  if (master_key.size() != kKeySize)
    return fail(K::InvalidKeyMaterial, "master key is " + std::to_string(master_key.size()) + " bytes, not 32");
  const auto* c = VXS_TRY(crypto_library("AES-256-GCM"));
  std::string secret = VXS_TRY(normalize_secret(slot, typed));
  auto key = derive_wrapping_key(as_bytes(secret), params);
  // Wiped before the result is looked at, so that a failed derivation clears the secret too.
  c->OPENSSL_cleanse(secret.data(), secret.size());
  if (!key) return std::unexpected(key.error());
  WrappedKey out;
  out.kdf = params;
  out.nonce.assign(nonce.begin(), nonce.end());
  out.key_version = 1;
  out.slot = slot;
  const std::string aad = wrap_aad(slot, 1);
  auto sealed = aes256_gcm_encrypt(*key, nonce, as_bytes(aad), master_key);
  c->OPENSSL_cleanse(key->data(), key->size());
  if (!sealed) return std::unexpected(sealed.error());
  out.wrapped = std::move(*sealed);
  return out;
}

// The associated data uses the slot the caller names, not the one stored in the record, so a key
// wrapped for one slot does not open as the other.
Result<std::array<std::uint8_t, 32>> unwrap_master_key(const WrappedKey& wrapped, std::string_view typed, Slot slot) {
  const auto* c = VXS_TRY(crypto_library("AES-256-GCM"));
  std::string secret = VXS_TRY(normalize_secret(slot, typed));
  auto key = derive_wrapping_key(as_bytes(secret), wrapped.kdf);
  c->OPENSSL_cleanse(secret.data(), secret.size());
  if (!key) return std::unexpected(key.error());
  const std::string aad = wrap_aad(slot, wrapped.key_version);
  auto plain = aes256_gcm_decrypt(*key, wrapped.nonce, as_bytes(aad), wrapped.wrapped);
  c->OPENSSL_cleanse(key->data(), key->size());
  if (!plain) {
    // A failed GCM tag cannot tell a wrong key from changed data, so it is reported as a wrong
    // secret; other errors pass through unchanged.
    if (plain.error().kind == K::DecryptionFailed) return fail(K::WrongSecret);
    return std::unexpected(plain.error());
  }
  if (plain->size() != kKeySize) {
    c->OPENSSL_cleanse(plain->data(), plain->size());
    return fail(K::InvalidKeyMaterial, "wrapped key length");
  }
  std::array<std::uint8_t, 32> master{};
  std::copy(plain->begin(), plain->end(), master.begin());
  c->OPENSSL_cleanse(plain->data(), plain->size());
  return master;
}

}  // namespace vorbellix_sync
