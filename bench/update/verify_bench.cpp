// Verifying a downloaded release in constant memory: a prehashed minisign signature (BLAKE2b-512
// of the file, then Ed25519) reads the file in pieces, so the peak resident memory the check adds
// is the same for a 10 MB and a 200 MB release.
//
// BM_VerifyRelease/N: a release of N MB signed with a key made here; one verification per
// iteration. The counter peak_rss_growth_kib is how far the process's peak resident memory rose
// above its level before the verification (the kernel's peak is reset first).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/temp_root.hpp"
#include "update/release.hpp"

namespace {

using namespace vorbellix;

bench_support::TempRoot& root() {
  static bench_support::TempRoot r("vx-update-bench");
  return r;
}

long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Signed {
  std::filesystem::path file;
  update::Signature sig;
  update::PublicKey key;
};

std::vector<unsigned char> ed25519_sign(EVP_PKEY* pkey, const unsigned char* msg, std::size_t len) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<unsigned char> out(64);
  std::size_t n = out.size();
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) != 1 || EVP_DigestSign(ctx, out.data(), &n, msg, len) != 1)
    throw std::runtime_error("signing failed");
  EVP_MD_CTX_free(ctx);
  return out;
}

const Signed& release_of(int mb) {
  static std::map<int, Signed> made;
  if (auto it = made.find(mb); it != made.end()) return it->second;
  Signed s;
  s.file = root().path() / fmt::format("release-{}.bin", mb);
  std::string piece(1'000'000, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 131) & 0xFF);
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  EVP_DigestInit_ex(hash, EVP_blake2b512(), nullptr);
  {
    std::ofstream out(s.file, std::ios::binary);
    for (int i = 0; i < mb; ++i) {
      out << piece;
      EVP_DigestUpdate(hash, piece.data(), piece.size());
    }
  }
  unsigned char digest[64];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(hash, digest, &dlen);
  EVP_MD_CTX_free(hash);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &pkey);
  EVP_PKEY_CTX_free(kctx);
  std::size_t publen = 32;
  EVP_PKEY_get_raw_public_key(pkey, s.key.key.data(), &publen);
  s.key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  s.sig.key_id = s.key.key_id;
  s.sig.prehashed = true;
  auto sig = ed25519_sign(pkey, digest, dlen);
  std::copy(sig.begin(), sig.end(), s.sig.signature.begin());
  s.sig.trusted_comment = "timestamp:0 file:release.bin";
  std::string global(reinterpret_cast<const char*>(s.sig.signature.data()), 64);
  global += s.sig.trusted_comment;
  auto g = ed25519_sign(pkey, reinterpret_cast<const unsigned char*>(global.data()), global.size());
  std::copy(g.begin(), g.end(), s.sig.global_signature.begin());
  EVP_PKEY_free(pkey);
  return made[mb] = std::move(s);
}

void BM_VerifyRelease(benchmark::State& state) {
  const Signed& s = release_of(static_cast<int>(state.range(0)));
  long growth = 0;
  for (auto _ : state) {
    reset_peak();
    const long before = status_kib("VmRSS:");
    auto checked = update::verify_file(s.file, s.sig, s.key);
    if (!checked) state.SkipWithError(checked.error().c_str());
    growth = std::max(growth, status_kib("VmHWM:") - before);
  }
  state.counters["peak_rss_growth_kib"] = static_cast<double>(growth);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 1'000'000);
}
BENCHMARK(BM_VerifyRelease)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
