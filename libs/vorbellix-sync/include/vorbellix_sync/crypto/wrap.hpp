#pragma once
// Wrapping the account's master key under a passphrase or a recovery code: Argon2id (RFC 9106,
// version 0x13) derives the wrapping key, AES-256-GCM seals the 32 bytes. Argon2id takes much time
// and memory: call wrap and unwrap away from the interface and event threads.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vorbellix_sync/crypto/seal.hpp"
#include "vorbellix_sync/error.hpp"

namespace vorbellix_sync {

inline constexpr std::uint32_t kMaxMemoryKib = 1'048'576;
inline constexpr std::uint32_t kMaxIterations = 16;
inline constexpr std::uint32_t kMaxLanes = 8;
inline constexpr std::size_t kMinSaltSize = 16;

struct KdfParams {
  Bytes salt;  // at least 16 bytes
  std::uint32_t m_kib = 65'536;
  std::uint32_t t = 3;
  std::uint32_t p = 1;
  bool operator==(const KdfParams&) const = default;
};

enum class Slot { Passphrase, Recovery };
// "passphrase" or "recovery".
std::string_view slot_name(Slot slot);

struct WrappedKey {
  KdfParams kdf;
  Bytes nonce;    // 12 bytes
  Bytes wrapped;  // 48 bytes: the sealed master key and its tag
  std::uint32_t key_version = 1;
  Slot slot = Slot::Passphrase;
  bool operator==(const WrappedKey&) const = default;
};

// The limits are checked before any memory is taken.
[[nodiscard]] Result<std::array<std::uint8_t, 32>> derive_wrapping_key(std::span<const std::uint8_t> secret, const KdfParams& params);
// A recovery code's 28 symbols, or the passphrase in NFC (white space and case as typed).
[[nodiscard]] Result<std::string> normalize_secret(Slot slot, std::string_view typed);
// "<wrap domain>|<slot>|<key version>".
std::string wrap_aad(Slot slot, std::uint32_t key_version);

[[nodiscard]] Result<WrappedKey> wrap_master_key(std::span<const std::uint8_t> master_key, std::string_view typed, Slot slot,
                                                 const KdfParams& params, std::span<const std::uint8_t> nonce);
// A tag that does not verify (wrong secret, slot, params or version) is WrongSecret.
[[nodiscard]] Result<std::array<std::uint8_t, 32>> unwrap_master_key(const WrappedKey& wrapped, std::string_view typed, Slot slot);

}  // namespace vorbellix_sync
