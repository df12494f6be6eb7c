// A system library's function table: filled whole from the library, or an error that names the library,
// what is missing and what to install.
#include "core/system_library.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

namespace vorbellix::core {
namespace {

// Two functions every zlib has.
#define VX_TEST_ZLIB_FUNCTIONS(X) \
  X(zlibVersion)                  \
  X(crc32)

// The function list is expanded once here into members and once below into names, so both keep the
// same order.
struct TestZlibFunctions {
  VX_TEST_ZLIB_FUNCTIONS(VX_SYSTEM_FUNCTION_MEMBER)
};

TEST(SystemLibrary, TheTableIsFilledFromTheLibrary) {
  const auto zlib = system_library::open_table<TestZlibFunctions>("libz.so.1", "zlib1g",
                                                                  {VX_TEST_ZLIB_FUNCTIONS(VX_SYSTEM_FUNCTION_NAME)});
  ASSERT_TRUE(zlib) << zlib.error();
  EXPECT_EQ(std::string(zlib->zlibVersion()).substr(0, 1), "1");
  const unsigned char text[] = "abc";
  // Calling through the table with a known checksum shows that the slot holds a working crc32,
  // which a null check alone would not.
  EXPECT_EQ(zlib->crc32(0, text, 3), 0x352441c2u);
}

TEST(SystemLibrary, ALibraryThatCannotServeIsNamedWithTheFix) {
  struct Row {
    const char* name;
    const char* soname;
    std::vector<const char*> names;
    std::string expected;
  };
  const Row rows[] = {
      {"missing", "libvorbellix-not-installed.so.7", {"zlibVersion", "crc32"},
       "libvorbellix-not-installed.so.7 could not be loaded: libvorbellix-not-installed.so.7: cannot open shared object "
       "file: No such file or directory (install the-package)"},
      {"lacking functions", "libz.so.1", {"zlibVersion", "soxr_create", "fftw_free"},
       "libz.so.1 lacks soxr_create, fftw_free"},
  };
  for (const auto& r : rows) {
    // The slots start out non-null, so one that open leaves untouched fails the check below. In
    // the second row zlibVersion does exist in the library, yet its slot must be null too.
    std::vector<void*> slots(r.names.size(), reinterpret_cast<void*>(1));
    const auto got = system_library::open(r.soname, "the-package", r.names, slots);
    ASSERT_FALSE(got) << r.name;
    // The install hint belongs to a library that cannot be loaded; one that loads but lacks
    // functions gets all the absent names, in the order asked for.
    EXPECT_EQ(got.error(), r.expected) << r.name;
    for (void* slot : slots) EXPECT_EQ(slot, nullptr) << r.name << ": all of them or none";
  }
}

}  // namespace
}  // namespace vorbellix::core
