/*
 * Seals records and tombstones with AES-256-GCM and opens them again, under keys expanded from the
 * master key with HKDF. Sealing and opening both rebuild the authenticated data from the record
 * header, so a header that differs in any field makes the tag fail. Opening a live record then
 * goes further: the decrypted envelope must agree with the header's kind and derive the header's
 * id. The cipher functions at the end know nothing of records and check key and nonce sizes
 * themselves, which the record functions rely on.
 */
#include "vorbellix_sync/crypto/seal.hpp"

#include <openssl/core_names.h>

#include <memory>

#include "crypto/openssl.hpp"
#include "vorbellix_sync/crypto/labels.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix_sync {

namespace {

using K = SyncError::Kind;

std::string length_detail(std::string_view what, std::size_t got, std::size_t want) {
  return std::string(what) + " is " + std::to_string(got) + " bytes, not " + std::to_string(want);
}

// The deleter carries the function table because libcrypto is called through it. A unique_ptr
// skips its deleter for a null context, so a failed allocation needs no special case.
struct CipherCtxFree {
  const vorbellix_crypto::Library* c = nullptr;
  void operator()(EVP_CIPHER_CTX* ctx) const { c->EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Result<SealedRecord> seal_with(std::span<const std::uint8_t> key, const RecordHeader& header,
                               std::string_view plaintext, std::span<const std::uint8_t> nonce) {
  // Checked before any cipher work. The largest accepted plaintext, 1,048,560 bytes, plus the
  // 16-byte tag makes a ciphertext of exactly 1 MiB; the limit also keeps the later cast to int in
  // range.
  if (plaintext.size() > kMaxPlaintext)
    return std::unexpected(SyncError::with_number(K::PlaintextTooLarge, plaintext.size()));
  const std::string aad = VXS_TRY(record_aad(header));
  SealedRecord out;
  out.nonce.assign(nonce.begin(), nonce.end());
  out.ciphertext = VXS_TRY(aes256_gcm_encrypt(key, nonce, as_bytes(aad), as_bytes(plaintext)));
  return out;
}

}  // namespace

// Fills the whole of `out`, so the caller's buffer size chooses the output length. Input key
// material of any length is passed on; callers that need a fixed size check it first.
Result<void> hkdf_sha256(std::span<const std::uint8_t> ikm, std::string_view info, std::span<std::uint8_t> out) {
  const auto* c = VXS_TRY(crypto_library("HKDF"));
  EVP_KDF* kdf = c->EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return fail(K::InvalidKeyMaterial, "HKDF is unavailable");
  EVP_KDF_CTX* ctx = c->EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be released at once,
  // before the null check, and no return path leaks it.
  c->EVP_KDF_free(kdf);
  if (!ctx) return fail(K::InvalidKeyMaterial, "HKDF is unavailable");
  // A writable array, because the parameter constructor takes a non-const pointer; the length 0
  // given with it means the text is measured up to its terminator.
  char digest[] = "SHA256";
  // No salt: HKDF then keys the extract with HashLen zero bytes.
  OSSL_PARAM params[] = {
      c->OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      c->OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      c->OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      c->OSSL_PARAM_construct_end(),
  };
  const int ok = c->EVP_KDF_derive(ctx, out.data(), out.size(), params);
  c->EVP_KDF_CTX_free(ctx);
  if (ok != 1) return fail(K::InvalidKeyMaterial, "HKDF failed");
  return {};
}

Result<SyncKeys> derive_sync_keys(std::span<const std::uint8_t> master_key) {
  if (master_key.size() != kKeySize) return fail(K::InvalidKeyMaterial, length_detail("master key", master_key.size(), kKeySize));
  SyncKeys keys;
  // Only the info label separates the two outputs. With equal labels the 16-byte namespace would
  // be the first half of the encryption key.
  VXS_TRY(hkdf_sha256(master_key, labels::kEncryptionKeyInfo, keys.enc_key));
  VXS_TRY(hkdf_sha256(master_key, labels::kIdNamespaceInfo, keys.id_namespace));
  return keys;
}

// Sealing and opening must arrive at the same bytes here, so field order, separators and number
// format are part of the sealed format.
Result<std::string> record_aad(const RecordHeader& h) {
  // Normalising lets a record sealed under an upper-case or braced id open under its canonical
  // text.
  const std::string id = VXS_TRY(normalize_id(h.record_id));
  // Only validates: the stamp is appended below as the caller wrote it, so both sides must hold
  // the same text.
  VXS_TRY(parse_hlc(h.hlc));
  std::string aad(labels::kRecordDomain);
  aad += '|';
  aad += id;
  aad += '|';
  aad += kind_name(h.kind);
  aad += '|';
  aad += h.hlc;
  aad += '|';
  aad += std::to_string(h.key_version);
  aad += '|';
  // Binding the flag means a sealed live record cannot be passed off as a tombstone, or the
  // reverse: the tag would not verify.
  aad += h.deleted ? '1' : '0';
  return aad;
}

Result<SealedRecord> seal_record(std::span<const std::uint8_t> key, const RecordHeader& header,
                                 std::string_view plaintext) {
  std::array<std::uint8_t, kNonceSize> nonce{};
  // The nonce is drawn anew for each call, even for identical input, and returned with the
  // ciphertext because opening needs it. If the random source fails, nothing is sealed.
  VXS_TRY(fill_random(nonce));
  return seal_with(key, header, plaintext, nonce);
}

Result<SealedRecord> seal_record_with_nonce(std::span<const std::uint8_t> key, const RecordHeader& header,
                                            std::string_view plaintext, std::span<const std::uint8_t> nonce) {
  if (nonce.size() != kNonceSize) return fail(K::InvalidKeyMaterial, length_detail("nonce", nonce.size(), kNonceSize));
  return seal_with(key, header, plaintext, nonce);
}

Result<SealedRecord> seal_tombstone(std::span<const std::uint8_t> key, const RecordHeader& header) {
  // The flag is set on a copy, so the authenticated data ends in "1" whatever the caller passed.
  // With empty plaintext the ciphertext is just the 16-byte tag.
  RecordHeader h = header;
  h.deleted = true;
  return seal_record(key, h, {});
}

Result<Envelope> open_record(const SyncKeys& keys, const RecordHeader& header, std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> ciphertext) {
  if (header.deleted) return fail(K::InvalidRecord, "a tombstone is opened with open_tombstone");
  const std::string aad = VXS_TRY(record_aad(header));
  const Bytes plain = VXS_TRY(aes256_gcm_decrypt(keys.enc_key, nonce, as_bytes(aad), ciphertext));
  Envelope env = VXS_TRY(parse_envelope(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())));
  // The tag already covers the header's kind, but the envelope states its own, and a sealer could
  // have written two different ones.
  if (env.kind != header.kind)
    return fail(K::IdentityMismatch, "sealed as " + std::string(kind_name(env.kind)) + ", labelled " +
                                         std::string(kind_name(header.kind)));
  // The derived id is canonical text, so the header's id has to be normalised before the two are
  // compared.
  const std::string id = VXS_TRY(normalize_id(header.record_id));
  const std::string derived = VXS_TRY(derive_record_id(keys.id_namespace, env));
  if (derived != id) return fail(K::IdentityMismatch, env.key + " derives " + derived + ", not " + id);
  return env;
}

Result<void> open_tombstone(std::span<const std::uint8_t> key, const RecordHeader& header,
                            std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext) {
  if (!header.deleted) return fail(K::InvalidRecord, "a tombstone's header says deleted");
  // A well-formed tombstone has 16 bytes, so an oversized one is refused before any decryption.
  if (ciphertext.size() > 64)
    return fail(K::InvalidRecord, "a tombstone of " + std::to_string(ciphertext.size()) + " bytes");
  const std::string aad = VXS_TRY(record_aad(header));
  const Bytes plain = VXS_TRY(aes256_gcm_decrypt(key, nonce, as_bytes(aad), ciphertext));
  // A 20-byte ciphertext can pass the size limit and the tag check and still hold 4 bytes of data;
  // it is refused here.
  if (!plain.empty()) return fail(K::InvalidRecord, "a tombstone carries no data");
  return {};
}

Result<Bytes> aes256_gcm_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  if (key.size() != kKeySize) return fail(K::InvalidKeyMaterial, length_detail("key", key.size(), kKeySize));
  if (nonce.size() != kNonceSize) return fail(K::InvalidKeyMaterial, length_detail("nonce", nonce.size(), kNonceSize));
  const auto* c = VXS_TRY(crypto_library("AES-256-GCM"));
  CipherCtx ctx(c->EVP_CIPHER_CTX_new(), CipherCtxFree{c});
  // The tag follows the ciphertext directly: 100 bytes of plaintext take a 116-byte buffer with
  // the tag at offset 100.
  Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  // The steps must run in this order, and the first failure stops the chain. A null output pointer
  // marks the input as authenticated data, which has to precede the plaintext. Empty inputs skip
  // their update. The final call adds no bytes in GCM, and the tag can be read only after it.
  // `len` is not needed, since GCM output is as long as its input.
  const bool ok = ctx && c->EVP_EncryptInit_ex(ctx.get(), c->EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
                  (aad.empty() || c->EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
                  (plaintext.empty() ||
                   c->EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1) &&
                  c->EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) == 1 &&
                  c->EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                      out.data() + plaintext.size()) == 1;
  if (!ok) return fail(K::InvalidKeyMaterial, "AES-256-GCM is unavailable");
  return out;
}

Result<Bytes> aes256_gcm_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext) {
  if (key.size() != kKeySize) return fail(K::InvalidKeyMaterial, length_detail("key", key.size(), kKeySize));
  if (nonce.size() != kNonceSize) return fail(K::InvalidKeyMaterial, length_detail("nonce", nonce.size(), kNonceSize));
  // Without this guard the subtraction below would wrap around for input shorter than a tag.
  if (ciphertext.size() < kTagSize) return fail(K::DecryptionFailed);
  const std::size_t body = ciphertext.size() - kTagSize;
  const auto* c = VXS_TRY(crypto_library("AES-256-GCM"));
  CipherCtx ctx(c->EVP_CIPHER_CTX_new(), CipherCtxFree{c});
  Bytes out(body);
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end(), tag.begin());
  int len = 0;
  // The expected tag must be set before the final call, which is where it is compared. Until then
  // the bytes in `out` are unverified.
  const bool ok = ctx && c->EVP_DecryptInit_ex(ctx.get(), c->EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
                  (aad.empty() || c->EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
                  (body == 0 || c->EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(body)) == 1) &&
                  c->EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
                  c->EVP_DecryptFinal_ex(ctx.get(), out.data() + body, &len) == 1;
  if (!ok) {
    // The update may already have written plaintext that failed its check, so it is wiped before
    // the buffer is freed. Any failed step in the chain reports the same DecryptionFailed.
    c->OPENSSL_cleanse(out.data(), out.size());
    return fail(K::DecryptionFailed);
  }
  return out;
}

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // No error to give back: throws the library's error when it cannot be loaded.
  const auto& c = vorbellix_crypto::required();
  c.EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, c.EVP_sha256(), nullptr);
  return out;
}

}  // namespace vorbellix_sync
