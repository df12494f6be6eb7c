#include "core/sha256.hpp"

#include <new>

#include "vorbellix_crypto/library.hpp"

namespace vorbellix::core {

struct Sha256::Ctx {
  // Throws when libcrypto cannot be loaded, with the message that names it.
  const vorbellix_crypto::Library& c = vorbellix_crypto::required();
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { c.EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  const auto& c = ctx_->c;
  ctx_->md = c.EVP_MD_CTX_new();
  // Only allocation can fail here; the program cannot go on without memory either way.
  if (!ctx_->md || c.EVP_DigestInit_ex(ctx_->md, c.EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) ctx_->c.EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ctx_->c.EVP_DigestFinal_ex(ctx_->md, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

}  // namespace vorbellix::core
