#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "vorbellix_crypto/library.hpp"

namespace {

bool libcrypto_is_loaded() {
  void* handle = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

}  // namespace

// The program records no libcrypto; base64 never opens it, the first hash does, and the answers are libcrypto's.
TEST(CryptoLibrary, TheFirstHashOpensItAndTheProgramDoesNotRecordIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where no other case opened it yet
  EXPECT_EXIT(
      {
        if (libcrypto_is_loaded()) {
          std::fputs("libcrypto was loaded before the first hash\n", stderr);
          std::_Exit(1);
        }
        // Base64 is plain code: it needs no library (the update check's key is read with it).
        if (vorbellix::core::base64_encode("hi?") != "aGk/" || vorbellix::core::base64_decode("aGk/") != "hi?" ||
            libcrypto_is_loaded()) {
          std::fputs("base64 is wrong or opened libcrypto\n", stderr);
          std::_Exit(2);
        }
        const std::string hash = vorbellix::core::sha256_hex("abc");
        if (hash != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") {
          std::fprintf(stderr, "sha256(abc) = %s\n", hash.c_str());
          std::_Exit(3);
        }
        if (!libcrypto_is_loaded()) {
          std::fputs("a hash was computed without libcrypto loaded\n", stderr);
          std::_Exit(4);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A library that cannot serve is named, with what to do or what it lacks; the real one resolves.
TEST(CryptoLibrary, AnUnusableLibraryIsNamedWithTheFix) {
  struct Row {
    std::string soname;
    std::string starts;
    std::string ends;
  };
  const std::vector<Row> rows = {
      {"libcrypto-absent.so.3",
       "libcrypto-absent.so.3 could not be loaded: libcrypto-absent.so.3: cannot open shared object file",
       "(install libssl3)"},
      {"libm.so.6", "libm.so.6 lacks EVP_MD_CTX_new, EVP_MD_CTX_free, ", "OSSL_PARAM_construct_end, OPENSSL_cleanse"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.soname);
    auto opened = vorbellix_crypto::open_library(row.soname);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with(row.starts)) << opened.error();
    EXPECT_TRUE(opened.error().ends_with(row.ends)) << opened.error();
  }
  auto real = vorbellix_crypto::open_library(std::string(vorbellix_crypto::kSoname));
  ASSERT_TRUE(real) << real.error();
  EXPECT_NE(real->OPENSSL_cleanse, nullptr);
}
