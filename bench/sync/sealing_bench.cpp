// Sealing a record as its plaintext grows to the cap, against OpenSSL's bare AES-256-GCM over the
// same bytes: the counter vs_bare is the time of seal_record over the bare cipher's (the AAD, the
// nonce draw and the size check are all sealing adds, so it stays near 1 for large records).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <vector>

#include "vorbellix_sync/crypto/seal.hpp"

namespace {

using namespace vorbellix_sync;

// Only the first byte is 7; the other 31 are zero-initialised. Both sides of vs_bare encrypt under
// it.
const std::array<std::uint8_t, 32> kKey{7};
const RecordHeader kHeader{"0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d", RecordKind::Dictation, "1700000000000-0000-0a1b2c3d", 1, false};

// Encrypts without AAD and under a fixed nonce, so neither cost enters the baseline. out must hold
// plain.size() + 16 bytes, since the tag is written straight after the ciphertext.
void bare_gcm(EVP_CIPHER_CTX* ctx, const std::string& plain, std::vector<std::uint8_t>& out) {
  static const std::uint8_t nonce[12] = {1};
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nonce);
  EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const std::uint8_t*>(plain.data()), static_cast<int>(plain.size()));
  // GCM is a stream mode, so this step adds no bytes, but it completes the tag and has to come
  // before the tag is read.
  EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
}

double seconds_per_bare(const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> out(plain.size() + 16);
  // Small inputs get more rounds to average out clock noise: 65,536 bytes runs 2,000 times,
  // 262,144 bytes only 50.
  const int rounds = plain.size() > 100'000 ? 50 : 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    bare_gcm(ctx, plain, out);
    benchmark::DoNotOptimize(out.data());
  }
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EVP_CIPHER_CTX_free(ctx);
  return took / rounds;
}

void BM_SealRecord(benchmark::State& state) {
  const std::string plain(static_cast<std::size_t>(state.range(0)), 'x');
  // Measured before the state loop, so the baseline's rounds stay out of the reported time of
  // seal_record.
  const double bare = seconds_per_bare(plain);
  const auto start = std::chrono::steady_clock::now();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto sealed = seal_record(kKey, kHeader, plain);
    benchmark::DoNotOptimize(sealed);
    ++n;
  }
  // The mean per iteration covers destroying the returned value as well, while the baseline reuses
  // one context and one buffer.
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(n);
  state.SetBytesProcessed(n * state.range(0));
  state.counters["vs_bare"] = ours / bare;
}
BENCHMARK(BM_SealRecord)->Arg(256)->Arg(4096)->Arg(65536)->Arg(262144)->Arg(static_cast<std::int64_t>(kMaxPlaintext));

void BM_OpenRecord(benchmark::State& state) {
  const auto keys = *derive_sync_keys(std::vector<std::uint8_t>(32, 1));
  const std::string data = "{\"id\":\"0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d\",\"raw_text\":\"" +
                           std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\"}";
  const std::string plain = *encode_envelope({"dictation:0a1b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d", RecordKind::Dictation,
                                               Scope::Global, data});
  const auto sealed = *seal_record(keys.enc_key, kHeader, plain);
  for (auto _ : state) {
    auto env = open_record(keys, kHeader, sealed.nonce, sealed.ciphertext);
    benchmark::DoNotOptimize(env);
  }
  // The argument is the length of raw_text alone; plain also holds the JSON and envelope around
  // it, so its own size gives the bytes really opened.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
}
BENCHMARK(BM_OpenRecord)->Arg(256)->Arg(65536)->Arg(1'000'000);

}  // namespace
