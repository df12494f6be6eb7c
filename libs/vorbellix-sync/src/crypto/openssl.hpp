#pragma once
// libcrypto for the sealing code: the program's one table (vorbellix_crypto/library.hpp), opened on
// first use, or a SyncError that says what could not be done and why the library could not be loaded.
#include "vorbellix_crypto/library.hpp"
#include "vorbellix_sync/error.hpp"

namespace vorbellix_sync {

// `what` names the operation ("AES-256-GCM", "HKDF"): "invalid key material: AES-256-GCM is
// unavailable: libcrypto.so.3 could not be loaded: ...".
[[nodiscard]] inline Result<const vorbellix_crypto::Library*> crypto_library(std::string_view what) {
  auto c = vorbellix_crypto::library();
  if (!c) return fail(SyncError::Kind::InvalidKeyMaterial, std::string(what) + " is unavailable: " + c.error());
  return *c;
}

}  // namespace vorbellix_sync
