#pragma once
// Character classes from the Unicode character database (through ICU) and the script ranges that
// the text passes share. The ASCII range is decided without ICU.

namespace vorbellix::text {

bool is_alphabetic(char32_t c);  // Alphabetic (ASCII letters included)
bool is_numeric(char32_t c);     // Numeric_Type other than None (ASCII digits included)
// General category Nd, Nl or No (ASCII digits included).
bool is_number_category(char32_t c);
bool is_uppercase(char32_t c);   // Uppercase
bool is_lowercase(char32_t c);   // Lowercase
bool is_letter(char32_t c);      // ASCII letter, or Alphabetic from U+00AA on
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
bool is_cyrillic(char32_t c);         // the Cyrillic block, U+0400..U+04FF
bool is_cyrillic_script(char32_t c);  // Script=Cyrillic: the supplement and extensions too
// Two neighbouring characters belong to one word: both are word characters and neither belongs
// to a script written without spaces.
bool continues_word(char32_t previous, char32_t next);

}  // namespace vorbellix::text
