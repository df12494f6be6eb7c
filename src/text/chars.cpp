/*
 * Classifies single code points, using plain comparisons for ASCII and ICU properties or fixed
 * ranges beyond it. The word tests are layered: is_word_char uses is_numeric, and both
 * is_letter_or_digit and continues_word use is_word_char, so a change in a lower one shifts the
 * word boundaries of those above. No state is kept.
 */
#include "text/chars.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

namespace vorbellix::text {

bool is_alphabetic(char32_t c) {
  // Setting bit 0x20 moves A-Z onto a-z, so one range covers both cases: 'A' (0x41) becomes 0x61,
  // while '@' (0x40) becomes 0x60 and stays just outside.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_number_category(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto category = u_charType(static_cast<UChar32>(c));
  // Narrower than is_numeric: the ideograph 一 has a numeric value but is a letter by category, so
  // it fails here.
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_isUUppercase(static_cast<UChar32>(c));
}

bool is_lowercase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_isULowercase(static_cast<UChar32>(c));
}

bool is_letter(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return c >= 0xAA && u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (c >= 0xAA && u_isUAlphabetic(static_cast<UChar32>(c))) return true;
  // ² (U+00B2) is the first numeric character after ASCII, so the bound only saves a lookup.
  return c >= 0xB2 && is_numeric(c);
}

bool is_letter_or_digit(char32_t c) { return c != '_' && is_word_char(c); }

bool is_no_space_char(char32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F) ||
         (c >= 0x20000 && c <= 0x2A6DF);
}

bool is_no_space_script(char32_t c) {
  // Starts at U+3000, so 、 and 。 belong here but not to is_no_space_char; Thai, Lao, Myanmar and
  // Khmer belong only there.
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
         (c >= 0x20000 && c <= 0x2A6DF);
}

bool is_cyrillic(char32_t c) { return c >= 0x0400 && c <= 0x04FF; }

bool is_cyrillic_script(char32_t c) {
  if (c >= 0x400 && c <= 0x52F) return true;
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_CYRILLIC && U_SUCCESS(status);
}

bool continues_word(char32_t previous, char32_t next) {
  // One character of an unspaced script is enough to break the word: "a1" continues, "a漢" does
  // not.
  return is_word_char(previous) && is_word_char(next) && !is_no_space_char(previous) && !is_no_space_char(next);
}

}  // namespace vorbellix::text
