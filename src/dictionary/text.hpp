#pragma once
// Character-level text helpers shared by every pass of the dictionary: UTF-8 walking, Unicode
// character classes, case mapping with the Turkic i rules, folding keys, word counting and joining.
// Everything here is a pure function; nothing allocates except the texts it returns or appends to.
//
// Invalid UTF-8 never stops a pass: a byte that does not start a well-formed sequence decodes as
// U+FFFD with a length of one byte, so offsets always advance and always stay inside the text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::dictionary {

// ---- UTF-8 ---------------------------------------------------------------------------------------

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

// ---- character classes (Unicode character database through ICU) ----------------------------------

bool is_white_space(char32_t c);  // White_Space
bool is_alphabetic(char32_t c);   // Alphabetic (ASCII letters included)
bool is_numeric(char32_t c);      // Numeric_Type other than None (ASCII digits included)
bool is_uppercase(char32_t c);    // Uppercase
bool is_lowercase(char32_t c);    // Lowercase
bool is_letter(char32_t c);       // ASCII letter, or Alphabetic from U+00AA on
// ASCII letter or digit, "_", Alphabetic from U+00AA on, Numeric from U+00B2 on.
bool is_word_char(char32_t c);
// The same without "_": ASCII letter or digit, Alphabetic from U+00AA on, Numeric from U+00B2 on.
bool is_letter_or_digit(char32_t c);
// Scripts written without spaces between words: Thai and Lao, Myanmar, Khmer, kana, CJK
// ideographs with extension A, B and the compatibility block, halfwidth katakana. Word counting,
// word boundaries, the budget weight and the filler search share this set.
bool is_no_space_char(char32_t c);
// The wider set used for joining pieces: CJK symbols and punctuation, kana, ideographs and the
// halfwidth and fullwidth forms block. Hangul is in neither set.
bool is_no_space_script(char32_t c);
bool is_cyrillic(char32_t c);  // U+0400..U+04FF
// Two neighbouring characters belong to one word: both are word characters and neither belongs
// to a script written without spaces.
bool continues_word(char32_t previous, char32_t next);

// ---- case ----------------------------------------------------------------------------------------

// Appends the upper-case form of `c`: i gives İ with the Turkic flag and I without, ı always gives
// I, ASCII by the ASCII rule, anything else by the full Unicode mapping (ß gives SS).
void push_uppercase(std::string& out, char32_t c, bool turkic);
// Appends the lower-case form of `c`: I gives ı with the Turkic flag, İ always gives a plain i,
// ASCII by the ASCII rule, anything else by the full Unicode mapping.
void push_lowercase(std::string& out, char32_t c, bool turkic);
std::string uppercase_text(std::string_view text, bool turkic);
std::string lowercase_text(std::string_view text, bool turkic);
// The text with only its first character upper-cased.
std::string capitalize_first(std::string_view text, bool turkic);
// Full Unicode lower-case mapping of one character (one to three characters), no Turkic rule.
// Writes the mapping to `out` and returns its length.
std::size_t full_lower(char32_t c, char32_t out[3]);
// Every character lower-cased by the full Unicode mapping, then ё made е. The key of learned
// corrections and of the transliteration key.
std::string fold_key(std::string_view text);
// Turkic casing: with a tag, its base subtag is tr or az; without one, the text holds İ, ı, Ğ or ğ.
bool is_turkic(std::optional<std::string_view> language, std::string_view text);
bool has_turkic_letter(std::string_view text);  // İ, ı, Ğ or ğ anywhere

// ---- language tags -------------------------------------------------------------------------------

// The part of a tag before the first "_" or "-" (the whole tag when neither occurs).
std::string_view base_language(std::string_view tag);

// ---- words and pieces ----------------------------------------------------------------------------

std::string_view trim(std::string_view text);  // Unicode White_Space at both ends
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
bool is_blank(std::string_view text);

// Word count across scripts: a piece between white space counts 1; a piece holding characters of
// scripts written without spaces counts those characters divided by 1.5, plus 1 for each stretch
// around them that holds a letter or digit; the total is rounded up once.
std::size_t count_words(std::string_view text);

// Replaces every occurrence of a non-empty `pattern`, left to right and without overlaps, by
// `replacement` taken literally; an empty pattern changes nothing.
void replace_all(std::string& text, std::string_view pattern, std::string_view replacement);

// The runs of `is_letter_or_digit` characters in order, each in full Unicode lower case.
std::vector<std::string> word_list(std::string_view text);

// Trims both pieces and joins them with one space, or with nothing when either is empty or the
// seam touches a script written without spaces (the joining set).
std::string join_text_pieces(std::string_view first, std::string_view second);

}  // namespace vorbellix::dictionary
