#pragma once
// OpenSSL's libcrypto, opened the first time a hash, base64 text, name-based id, signature check,
// seal or unseal, or key derivation needs it, instead of being linked: linked, it was loaded and
// relocated at every start (its relocated data alone about 1.5 MiB of the idle process), though an
// idle application calls none of it. Core (hashes, base64, ids), update (release signatures) and
// vorbellix-sync (sealing, key derivation) call libcrypto through this one table.
//
// Thread contract: library() and required() may be called from any thread; the first call opens
// the library and every later one answers the same table (or the same error). The functions are
// OpenSSL's own, with its own rules. Types and macros (EVP_MAX_MD_SIZE, EVP_CTRL_GCM_*,
// OSSL_KDF_PARAM_*) come from OpenSSL's headers as before.
//
//   auto c = VX_TRY(vorbellix_crypto::library());
//   EVP_MD_CTX* md = c->EVP_MD_CTX_new();
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <expected>
#include <string>
#include <string_view>

namespace vorbellix_crypto {

// Each function of libcrypto the program calls.
#define VX_CRYPTO_FUNCTIONS(X)        \
  X(EVP_MD_CTX_new)                   \
  X(EVP_MD_CTX_free)                  \
  X(EVP_DigestInit_ex)                \
  X(EVP_DigestUpdate)                 \
  X(EVP_DigestFinal_ex)               \
  X(EVP_Digest)                       \
  X(EVP_sha1)                         \
  X(EVP_sha256)                       \
  X(EVP_blake2b512)                   \
  X(EVP_EncodeBlock)                  \
  X(EVP_DecodeBlock)                  \
  X(EVP_PKEY_new_raw_public_key)      \
  X(EVP_PKEY_free)                    \
  X(EVP_DigestVerifyInit)             \
  X(EVP_DigestVerify)                 \
  X(EVP_CIPHER_CTX_new)               \
  X(EVP_CIPHER_CTX_free)              \
  X(EVP_CIPHER_CTX_ctrl)              \
  X(EVP_aes_256_gcm)                  \
  X(EVP_EncryptInit_ex)               \
  X(EVP_EncryptUpdate)                \
  X(EVP_EncryptFinal_ex)              \
  X(EVP_DecryptInit_ex)               \
  X(EVP_DecryptUpdate)                \
  X(EVP_DecryptFinal_ex)              \
  X(EVP_KDF_fetch)                    \
  X(EVP_KDF_free)                     \
  X(EVP_KDF_CTX_new)                  \
  X(EVP_KDF_CTX_free)                 \
  X(EVP_KDF_derive)                   \
  X(OSSL_PARAM_construct_utf8_string) \
  X(OSSL_PARAM_construct_octet_string) \
  X(OSSL_PARAM_construct_end)         \
  X(OPENSSL_cleanse)

struct Library {
#define VX_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  VX_CRYPTO_FUNCTIONS(VX_CRYPTO_MEMBER)
#undef VX_CRYPTO_MEMBER
};

// The library of the ABI the headers describe.
inline constexpr std::string_view kSoname = "libcrypto.so.3";

// The opened library, or why it could not be opened ("libcrypto.so.3 could not be loaded: ...
// (install libssl3)"). It stays open for the rest of the process.
[[nodiscard]] std::expected<const Library*, std::string> library();

// library() for the callers that have no error to give back (a hash, base64 text, a name-based
// id): the table, or a std::runtime_error whose message is library()'s error.
const Library& required();

// Opens `soname` and resolves the table, without keeping it: library() with another file, for
// the check of what a missing or unfit library answers.
[[nodiscard]] std::expected<Library, std::string> open_library(const std::string& soname);

}  // namespace vorbellix_crypto
