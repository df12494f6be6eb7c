#pragma once
// Streaming SHA-256 (OpenSSL): feed bytes piece by piece, read the digest once at the end.
#include <memory>
#include <string>
#include <string_view>

namespace vorbellix::core {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything fed so far, as 64 lower-case hexadecimal digits. Ends the stream.
  std::string hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The digest of one text.
std::string sha256_hex(std::string_view bytes);

}  // namespace vorbellix::core
