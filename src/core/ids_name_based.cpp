// Name-based UUIDs, apart from the random ones: SHA-1 needs the crypto library, which the
// command-line program (it makes random ids only) does not load.
#include "core/ids.hpp"
#include "vorbellix_crypto/library.hpp"

namespace vorbellix::core::ids {

std::string v5(const Uuid& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const auto& c = vorbellix_crypto::required();
  EVP_MD_CTX* ctx = c.EVP_MD_CTX_new();
  c.EVP_DigestInit_ex(ctx, c.EVP_sha1(), nullptr);
  c.EVP_DigestUpdate(ctx, ns.data(), ns.size());
  c.EVP_DigestUpdate(ctx, name.data(), name.size());
  c.EVP_DigestFinal_ex(ctx, digest, &len);
  c.EVP_MD_CTX_free(ctx);
  Uuid u;
  for (int i = 0; i < 16; ++i) u[i] = digest[i];
  u[6] = (u[6] & 0x0f) | 0x50;
  u[8] = (u[8] & 0x3f) | 0x80;
  return to_text(u);
}

}  // namespace vorbellix::core::ids
