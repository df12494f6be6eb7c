#pragma once
// Record sealing: the keys derived from the account's master key, the authenticated header of a
// sealed record, and AES-256-GCM sealing and opening of live records and tombstones.
//
//   auto keys = derive_sync_keys(master);                       // once per store
//   auto sealed = seal_record(keys->enc_key, header, *encode_envelope(env));
//   auto env = open_record(*keys, header, sealed->nonce, sealed->ciphertext);
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorbellix_sync/error.hpp"
#include "vorbellix_sync/records.hpp"

namespace vorbellix_sync {

using Bytes = std::vector<std::uint8_t>;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kIdNamespaceSize = 16;
// Sixteen bytes short of one MiB.
inline constexpr std::size_t kMaxPlaintext = 0xFFFF0;

struct SyncKeys {
  std::array<std::uint8_t, kKeySize> enc_key{};
  std::array<std::uint8_t, kIdNamespaceSize> id_namespace{};
};
// HKDF-SHA256 without salt over the 32-byte master key, expanded once per info label.
[[nodiscard]] Result<SyncKeys> derive_sync_keys(std::span<const std::uint8_t> master_key);

struct RecordHeader {
  std::string record_id;
  RecordKind kind = RecordKind::Pref;
  std::string hlc;
  std::uint32_t key_version = 1;
  bool deleted = false;
};
// "<domain>|<normalised id>|<kind>|<hlc>|<key version>|<0 or 1>".
[[nodiscard]] Result<std::string> record_aad(const RecordHeader& header);

struct SealedRecord {
  Bytes nonce;       // 12 bytes
  Bytes ciphertext;  // plaintext, then the 16-byte tag
};

[[nodiscard]] Result<SealedRecord> seal_record(std::span<const std::uint8_t> key, const RecordHeader& header,
                                               std::string_view plaintext);
// Sealing under a given nonce: the frozen test vectors use it. A nonce must never be used twice
// under one key; everything else seals through seal_record, which draws a fresh one.
[[nodiscard]] Result<SealedRecord> seal_record_with_nonce(std::span<const std::uint8_t> key, const RecordHeader& header,
                                                          std::string_view plaintext, std::span<const std::uint8_t> nonce);
[[nodiscard]] Result<SealedRecord> seal_tombstone(std::span<const std::uint8_t> key, const RecordHeader& header);

[[nodiscard]] Result<Envelope> open_record(const SyncKeys& keys, const RecordHeader& header, std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> ciphertext);
[[nodiscard]] Result<void> open_tombstone(std::span<const std::uint8_t> key, const RecordHeader& header,
                                          std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext);

// AES-256-GCM (NIST SP 800-38D), 96-bit nonce, 128-bit tag appended to the ciphertext.
[[nodiscard]] Result<Bytes> aes256_gcm_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
// No plaintext is released unless the tag verifies.
[[nodiscard]] Result<Bytes> aes256_gcm_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext);

// HKDF-SHA256 (RFC 5869) without salt, `out.size()` bytes.
[[nodiscard]] Result<void> hkdf_sha256(std::span<const std::uint8_t> ikm, std::string_view info, std::span<std::uint8_t> out);

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace vorbellix_sync
