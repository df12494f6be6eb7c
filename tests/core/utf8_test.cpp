/*
 * Checks that lossy replaces malformed UTF-8 with U+FFFD and that valid accepts exactly the inputs
 * lossy leaves unchanged.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace vorbellix::core::utf8 {
namespace {

TEST(Utf8, Lossy) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string R = "\xEF\xBF\xBD";
  // A cut-off but so far correct sequence gives one replacement, as F0 9F 98 does; ED A0 is
  // already wrong at its second byte, so each byte gets its own.
  const Row rows[] = {
      {"ascii", "abc", "abc"},
      {"valid multi-byte", "Zo\xC3\xAB \xF0\x9F\x98\x80", "Zo\xC3\xAB \xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80" "b", "a" + R + "b"},
      {"truncated four-byte then ascii is one replacement", "\xF0\x9F\x98" "A", R + "A"},
      {"overlong two-byte", "\xC0\xAF", R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"truncated at end", "x\xE2\x82", "x" + R},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(lossy(r.in), r.out) << r.name;
    EXPECT_EQ(valid(r.in), r.in == r.out) << r.name;
  }
}

}  // namespace
}  // namespace vorbellix::core::utf8
