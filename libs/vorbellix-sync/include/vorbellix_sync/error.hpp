#pragma once
// The library's one error: a variant with its detail; message() is the display text.
#include <cstdint>
#include <expected>
#include <string>

namespace vorbellix_sync {

struct SyncError {
  enum class Kind {
    InvalidJson,          // "invalid JSON: {}"
    InvalidHlc,           // "invalid HLC: {}"
    InvalidId,            // "invalid id: {}"
    InvalidKeyMaterial,   // "invalid key material: {}"
    NoSuchKind,           // "unknown record kind: {}"
    NoSuchGroup,          // "unknown settings group: {}"
    UnsupportedVersion,   // "unsupported plaintext version {}" (number)
    MissingField,         // "missing field: {}"
    InvalidRecord,        // "invalid record: {}"
    IdentityMismatch,     // "record identity mismatch: {}"
    ScopeMismatch,        // "scope mismatch: {}"
    PlaintextTooLarge,    // "plaintext of {} bytes is over the limit" (number)
    DecryptionFailed,     // "decryption failed"
    WrongSecret,          // "the passphrase or recovery code does not open the key"
    KeyDerivationFailed,  // "key derivation failed: {}"
    InvalidRecoveryCode,  // "invalid recovery code: {}"
    RandomSourceFailed,   // "random source failed: {}"
  };
  Kind kind = Kind::InvalidRecord;
  std::string detail;        // every variant but the four below
  std::uint64_t number = 0;  // UnsupportedVersion: the version; PlaintextTooLarge: the byte count

  std::string message() const;
  bool operator==(const SyncError&) const = default;

  static SyncError make(Kind kind, std::string detail) { return {kind, std::move(detail), 0}; }
  static SyncError with_number(Kind kind, std::uint64_t number) { return {kind, {}, number}; }
};

template <class T>
using Result = std::expected<T, SyncError>;

// The error as a failed Result, for `return fail(...)` in any Result-returning function.
inline std::unexpected<SyncError> fail(SyncError::Kind kind, std::string detail = {}) {
  return std::unexpected(SyncError::make(kind, std::move(detail)));
}

}  // namespace vorbellix_sync

// Returns the error of a failed Result from the enclosing function; otherwise the expression is
// its value (nothing for Result<void>). A GCC statement expression, as core/try.hpp's.
#define VXS_TRY(...)                                                                   \
  __extension__({                                                                      \
    auto&& vxs_try_result_ = (__VA_ARGS__);                                            \
    if (!vxs_try_result_) [[unlikely]]                                                 \
      return ::std::unexpected(std::forward<decltype(vxs_try_result_)>(vxs_try_result_).error()); \
    *::std::forward<decltype(vxs_try_result_)>(vxs_try_result_);                       \
  })
