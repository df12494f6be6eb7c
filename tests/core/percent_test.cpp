/*
 * Checks form encoding of single strings and of key-value lists against fixed text, then decodes
 * one encoded string back to its source.
 */
#include "core/percent.hpp"

#include <gtest/gtest.h>

namespace vorbellix::core {
namespace {

TEST(FormEncode, Bytes) {
  struct Row {
    const char* in;
    const char* out;
  };
  // A space becomes + and a literal + becomes %2B, so the two stay distinct; é is two UTF-8 bytes
  // and gives two escapes.
  const std::vector<Row> rows = {
      {"abcXYZ019", "abcXYZ019"}, {"*-._", "*-._"},           {"New York", "New+York"},
      {"a&b=c", "a%26b%3Dc"},     {"100%", "100%25"},         {"+", "%2B"},
      {"~/?#", "%7E%2F%3F%23"},   {"é", "%C3%A9"},            {"", ""},
      {"line\nbreak", "line%0Abreak"},
  };
  for (const auto& row : rows) EXPECT_EQ(form_encode(row.in), row.out) << row.in;
}

TEST(FormEncode, QueryKeepsOrderAndRepeats) {
  EXPECT_EQ(form_query({{"keyterm", "a b"}, {"keyterm", "c"}, {"x y", "&"}}), "keyterm=a+b&keyterm=c&x+y=%26");
  EXPECT_EQ(form_query({}), "");
  EXPECT_EQ(percent_decode(form_encode("é&=")), "é&=");
}

}  // namespace
}  // namespace vorbellix::core
