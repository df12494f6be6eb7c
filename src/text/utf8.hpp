#pragma once
// Walking UTF-8 text, and repairing UTF-8 that comes from outside (network streams, browser
// requests, a model's tokens).
//
// The walking functions never stop at invalid UTF-8: a byte that does not start a well-formed
// sequence decodes as U+FFFD with a length of one byte, so offsets always advance and always stay
// inside the text. The repairing functions replace each maximal invalid subsequence by one U+FFFD
// instead, the WHATWG and Unicode practice for bytes that are passed on.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorbellix::text {

struct Utf8Char {
  char32_t cp = 0;
  std::size_t len = 0;  // bytes taken in the source text; 0 only at or past the end
};

// The character that starts at byte `pos`.
Utf8Char decode_at(std::string_view text, std::size_t pos);
// The start of the character that ends right before byte `pos` (pos > 0).
std::size_t prev_char_start(std::string_view text, std::size_t pos);
// The last character of the text (cp 0, len 0 for an empty text).
Utf8Char last_char(std::string_view text);
void append_utf8(std::string& out, char32_t cp);
std::size_t char_count(std::string_view text);
std::u32string to_u32(std::string_view text);
std::string to_utf8(std::u32string_view text);

// The bytes read as UTF-8, each maximal invalid subsequence replaced by U+FFFD (so "\xF0\x9F\x98"
// followed by "A" gives one U+FFFD and then "A").
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Bytes that arrive in pieces (a model's tokens) read as UTF-8: whole characters come out at once,
// a multi-byte sequence cut at the end of a piece waits for the next piece, malformed bytes come out
// as U+FFFD as `lossy_utf8` gives them. A cut sequence still waiting at the end is never given out.
class Utf8StreamDecoder {
 public:
  std::string feed(std::string_view bytes);

 private:
  std::string pending_;
};

}  // namespace vorbellix::text
