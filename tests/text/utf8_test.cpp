/*
 * Checks how broken UTF-8 is handled when a whole string is repaired, when text arrives in pieces,
 * and when code steps through it by character.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorbellix::text {
namespace {

TEST(Utf8, Lossy) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string R = "\xEF\xBF\xBD";
  // A cut but so far valid sequence gives one replacement, so F0 9F 98 before A yields one. Bytes
  // that can never form a character are replaced singly: ED A0 80 yields three.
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
    EXPECT_EQ(lossy_utf8(r.in), r.out) << r.name;
    // Valid text passes unchanged and repaired text is always valid, so equality with the expected
    // output is the same as validity.
    EXPECT_EQ(is_valid_utf8(r.in), r.in == r.out) << r.name;
  }
}

TEST(Utf8, StreamDecoderHoldsBackACutCharacter) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    // One entry for each piece, empty when the whole piece is held back.
    std::vector<std::string> out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Row rows[] = {
      {"whole characters pass at once", {"ab", "\xC3\xA9"}, {"ab", "\xC3\xA9"}},
      {"two-byte character over two pieces", {"d\xC3", "\xA9j"}, {"d", "\xC3\xA9j"}},
      {"four-byte character over four pieces", {"\xF0", "\x9F", "\x98", "\x80!"}, {"", "", "", "\xF0\x9F\x98\x80!"}},
      {"a broken sequence is replaced, not held", {"\xE2\x41", "b"}, {R + "A", "b"}},
      {"an invalid lead byte at the end is not held", {"a\xFF", "b"}, {"a" + R, "b"}},
      {"a held sequence that turns out broken", {"\xE2\x82", "A"}, {"", R + "A"}},
  };
  for (const auto& r : rows) {
    // A new decoder for each row, since held bytes carry over between calls to feed.
    Utf8StreamDecoder d;
    std::vector<std::string> got;
    for (const auto& p : r.pieces) got.push_back(d.feed(p));
    EXPECT_EQ(got, r.out) << r.name;
  }
}

TEST(Utf8, InvalidBytesAdvanceOneAtATime) {
  // Five bytes count as five characters: E2 and 82 count separately here, though lossy_utf8 turns
  // such a cut pair into one replacement.
  const std::string bad = "a\xC3(\xE2\x82";
  EXPECT_EQ(char_count(bad), 5u);
  EXPECT_EQ(decode_at(bad, 1).cp, 0xFFFDu);
  EXPECT_EQ(prev_char_start("aé", 3), 1u);
  EXPECT_EQ(prev_char_start(bad, bad.size()), bad.size() - 1);
}

}  // namespace
}  // namespace vorbellix::text
