/*
 * Turns a SyncError into a single line of readable text, picking the wording by kind and filling
 * in the value that kind carries.
 */
#include "vorbellix_sync/error.hpp"

namespace vorbellix_sync {

// The unsupported version and the oversized plaintext print number, so whoever creates those
// errors must set it. The two decryption failures use fixed text and ignore detail; the other
// kinds append it.
std::string SyncError::message() const {
  switch (kind) {
    case Kind::InvalidJson: return "invalid JSON: " + detail;
    case Kind::InvalidHlc: return "invalid HLC: " + detail;
    case Kind::InvalidId: return "invalid id: " + detail;
    case Kind::InvalidKeyMaterial: return "invalid key material: " + detail;
    case Kind::NoSuchKind: return "unknown record kind: " + detail;
    case Kind::NoSuchGroup: return "unknown settings group: " + detail;
    case Kind::UnsupportedVersion: return "unsupported plaintext version " + std::to_string(number);
    case Kind::MissingField: return "missing field: " + detail;
    case Kind::InvalidRecord: return "invalid record: " + detail;
    case Kind::IdentityMismatch: return "record identity mismatch: " + detail;
    case Kind::ScopeMismatch: return "scope mismatch: " + detail;
    case Kind::PlaintextTooLarge: return "plaintext of " + std::to_string(number) + " bytes is over the limit";
    case Kind::DecryptionFailed: return "decryption failed";
    case Kind::WrongSecret: return "the passphrase or recovery code does not open the key";
    case Kind::KeyDerivationFailed: return "key derivation failed: " + detail;
    case Kind::InvalidRecoveryCode: return "invalid recovery code: " + detail;
    case Kind::RandomSourceFailed: return "random source failed: " + detail;
  }
  // Reached only when kind matches no case above, so a kind added without a case shows its bare
  // detail.
  return detail;
}

}  // namespace vorbellix_sync
