/*
 * Provides the UTF-8, character class, case and word-splitting helpers for dictionary text, with
 * no state kept between calls. Walks over a string go forward by the length decode_at returns and
 * backward through prev_char_start, so malformed bytes are handled alike in both directions. Class
 * checks answer ASCII directly and ask ICU about the rest. Case conversion works one character at
 * a time and may give more than one character back. Trimming and tag cutting return views into
 * their argument, so the caller's buffer must outlive the result.
 */
#include "dictionary/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace vorbellix::dictionary {

// ---- UTF-8 ---------------------------------------------------------------------------------------

Utf8Char decode_at(std::string_view text, std::size_t pos) {
  // Past the end the length is 0, so a loop must test `pos` itself or it would never advance.
  // Inside the text the length is at least 1, with U+FFFD standing for a malformed byte.
  if (pos >= text.size()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte gives the number of continuation bytes, its own payload bits and the smallest
  // value that length may encode. For C3 A9 the payload is 3, and (3 << 6) | 0x29 gives 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Reached by stray continuation bytes and by leads that cannot start a valid sequence: C0, C1
    // and F5 upwards.
    return {0xFFFD, 1};
  }
  // `pos + need` is the index of the last byte, so a sequence cut off by the end of the text is
  // rejected before it is read.
  if (pos + need >= text.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values beyond Unicode: E0 80 80 decodes to 0, below the
  // minimum of 0x800. Only one byte is consumed, so decoding resumes at the next.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, need + 1};
}

std::size_t prev_char_start(std::string_view text, std::size_t pos) {
  if (pos == 0) return 0;
  // Walk back over at most three continuation bytes and accept the lead byte only when the
  // sequence it starts ends exactly at `pos`; otherwise the last byte stands alone.
  std::size_t start = pos - 1;
  for (std::size_t back = 0; back < 3 && start > 0; ++back) {
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    --start;
  }
  const Utf8Char c = decode_at(text, start);
  // For "a" followed by a stray 0x80, the walk from 2 reaches "a", whose sequence ends at 1 and
  // not 2, so the stray byte is returned as a character of its own.
  if (start + c.len == pos) return start;
  return pos - 1;
}

Utf8Char last_char(std::string_view text) {
  if (text.empty()) return {0, 0};
  return decode_at(text, prev_char_start(text, text.size()));
}

// Expects a valid code point and checks no range; a surrogate would come out as three bytes that
// decode_at rejects. For 0x20AC the bytes are E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A malformed byte counts as one character, which matches the length of to_u32's result.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decode_at(text, pos).len) ++n;
  return n;
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound, since each character takes at least one byte.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_at(text, pos);
    // A malformed byte is stored as U+FFFD, so converting back with to_utf8 writes three bytes in
    // its place.
    out.push_back(c.cp);
    pos += c.len;
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

// ---- character classes ---------------------------------------------------------------------------

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphabetic(char32_t c) {
  // Setting bit 0x20 folds ASCII capitals onto small letters, so one range test covers both cases.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  // Any numeric type counts, not just decimal digits, so ½ and ² are numeric too.
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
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
  // The bounds 0xAA and 0xB2 are the first alphabetic and the first numeric characters above
  // ASCII; they only spare the ICU lookup below them.
  if (c >= 0xAA && u_isUAlphabetic(static_cast<UChar32>(c))) return true;
  return c >= 0xB2 && is_numeric(c);
}

bool is_letter_or_digit(char32_t c) { return c != '_' && is_word_char(c); }

bool is_no_space_char(char32_t c) {
  // Used for counting words and finding word edges. Unlike is_no_space_script it includes Thai,
  // Lao, Myanmar and Khmer, but leaves out CJK punctuation such as U+3001 and most fullwidth
  // forms.
  return (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F) ||
         (c >= 0x20000 && c <= 0x2A6DF);
}

bool is_no_space_script(char32_t c) {
  // Used for deciding whether two joined pieces need a space. It covers CJK punctuation and
  // fullwidth forms, so no space follows an ideographic comma, while Thai pieces do get one.
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
         (c >= 0x20000 && c <= 0x2A6DF);
}

bool is_cyrillic(char32_t c) { return c >= 0x0400 && c <= 0x04FF; }

bool continues_word(char32_t previous, char32_t next) {
  // A character from a script without spaces never continues a word, so a Latin letter next to a
  // Chinese one counts as a word edge.
  return is_word_char(previous) && is_word_char(next) && !is_no_space_char(previous) && !is_no_space_char(next);
}

// ---- case ----------------------------------------------------------------------------------------

namespace {

using IcuCaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// ICU works on UTF-16, so the character is first written as one or two units and the result read
// back as up to three code points, as when ß becomes SS. If ICU fails, the character is returned
// unchanged.
std::size_t full_map(char32_t c, char32_t out[3], IcuCaseFn fn) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = fn(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n <= 0) {
    out[0] = c;
    return 1;
  }
  std::size_t count = 0;
  for (int32_t i = 0; i < n && count < 3;) {
    UChar32 cp = 0;
    U16_NEXT(dst, i, n, cp);
    out[count++] = static_cast<char32_t>(cp);
  }
  return count;
}

void push_mapping(std::string& out, char32_t c, IcuCaseFn fn) {
  char32_t mapped[3];
  const std::size_t n = full_map(c, mapped, fn);
  for (std::size_t i = 0; i < n; ++i) append_utf8(out, mapped[i]);
}

}  // namespace

std::size_t full_lower(char32_t c, char32_t out[3]) {
  if (c < 0x80) {
    out[0] = (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
    return 1;
  }
  // The only unconditional full lower-case mapping that differs from the simple one is İ's; the
  // conditional ones (final sigma, Lithuanian, Turkic) never apply to one character without a
  // locale, so the simple mapping serves for everything else.
  if (c == 0x130) {
    out[0] = U'i';
    out[1] = 0x307;
    return 2;
  }
  out[0] = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return 1;
}

void push_uppercase(std::string& out, char32_t c, bool turkic) {
  if (c == U'i') {
    if (turkic)
      append_utf8(out, 0x130);
    else
      out.push_back('I');
    return;
  }
  if (c == 0x131) {
    out.push_back('I');
    return;
  }
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c));
    return;
  }
  push_mapping(out, c, &u_strToUpper);
}

void push_lowercase(std::string& out, char32_t c, bool turkic) {
  if (c == U'I') {
    if (turkic)
      append_utf8(out, 0x131);
    else
      out.push_back('i');
    return;
  }
  // Gives a plain i, without the combining dot U+0307 that full_lower adds; fold_key and word_list
  // use full_lower and so keep the dot.
  if (c == 0x130) {
    out.push_back('i');
    return;
  }
  char32_t mapped[3];
  const std::size_t n = full_lower(c, mapped);
  for (std::size_t i = 0; i < n; ++i) append_utf8(out, mapped[i]);
}

std::string uppercase_text(std::string_view text, bool turkic) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_at(text, pos);
    push_uppercase(out, c.cp, turkic);
    pos += c.len;
  }
  return out;
}

std::string lowercase_text(std::string_view text, bool turkic) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_at(text, pos);
    push_lowercase(out, c.cp, turkic);
    pos += c.len;
  }
  return out;
}

std::string capitalize_first(std::string_view text, bool turkic) {
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size() + 2);
  // Only the first character is mapped, letter or not, so "(abc" comes back unchanged.
  const Utf8Char first = decode_at(text, 0);
  push_uppercase(out, first.cp, turkic);
  out.append(text.substr(first.len));
  return out;
}

std::string fold_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_at(text, pos);
    pos += c.len;
    char32_t mapped[3];
    const std::size_t n = full_lower(c.cp, mapped);
    // Lower-casing comes first, so Ё and ё both end up as е and "Ёлка" gives the same key as
    // "елка". The key is for comparing, as it loses the original spelling.
    for (std::size_t i = 0; i < n; ++i) append_utf8(out, mapped[i] == 0x451 ? char32_t{0x435} : mapped[i]);
  }
  return out;
}

bool has_turkic_letter(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_at(text, pos);
    if (c.cp == 0x130 || c.cp == 0x131 || c.cp == 0x11E || c.cp == 0x11F) return true;
    pos += c.len;
  }
  return false;
}

bool is_turkic(std::optional<std::string_view> language, std::string_view text) {
  // A given tag decides alone, whatever letters the text holds; the letters are consulted only
  // without a tag. The comparison is case-sensitive.
  if (language) {
    const std::string_view base = base_language(*language);
    return base == "tr" || base == "az";
  }
  return has_turkic_letter(text);
}

// ---- language tags -------------------------------------------------------------------------------

std::string_view base_language(std::string_view tag) {
  // Cuts at the first separator of either kind: "pt_BR" gives "pt" and "zh-Hant-TW" gives "zh".
  const std::size_t cut = tag.find_first_of("_-");
  return cut == std::string_view::npos ? tag : tag.substr(0, cut);
}

// ---- words and pieces ----------------------------------------------------------------------------

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char c = decode_at(text, pos);
    if (!is_white_space(c.cp)) break;
    pos += c.len;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = prev_char_start(text, end);
    if (!is_white_space(decode_at(text, start).cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::size_t count_words(std::string_view text) {
  // The sum is whole pieces plus two thirds per dense character; counting both exactly as
  // integers and rounding the dense part up once gives the ceiling of the real-valued sum.
  std::size_t whole = 0;
  std::size_t dense = 0;
  bool in_piece = false;
  bool piece_dense = false;         // the current piece has a dense character
  std::size_t piece_stretches = 0;  // stretches holding a letter or digit, between dense characters
  bool stretch_has_word = false;
  auto close_stretch = [&] {
    if (stretch_has_word) ++piece_stretches;
    stretch_has_word = false;
  };
  auto close_piece = [&] {
    if (!in_piece) return;
    close_stretch();
    // A piece without dense characters counts as one word even if it is only a dash. In a piece
    // with them, only the stretches holding a letter or digit count.
    whole += piece_dense ? piece_stretches : 1;
    in_piece = false;
    piece_dense = false;
    piece_stretches = 0;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_at(text, pos);
    pos += c.len;
    if (is_white_space(c.cp)) {
      close_piece();
      continue;
    }
    in_piece = true;
    if (is_no_space_char(c.cp)) {
      // A dense character ends the stretch before it, so "GPT模型" has one stretch and two dense
      // characters: 1 + (2 * 2 + 2) / 3 = 3 words.
      close_stretch();
      piece_dense = true;
      ++dense;
    } else if ((c.cp < 0x80 && (is_alphabetic(c.cp) || is_numeric(c.cp))) ||
               (c.cp >= 0xAA && (is_alphabetic(c.cp) || is_numeric(c.cp)))) {
      stretch_has_word = true;
    }
  }
  // The last piece has no white space after it to close it.
  close_piece();
  // Adding 2 before dividing by 3 rounds up: four dense characters give 10 / 3 = 3, and none give
  // 0.
  return whole + (dense * 2 + 2) / 3;
}

void replace_all(std::string& text, std::string_view pattern, std::string_view replacement) {
  // An empty pattern would match at the same place forever.
  if (pattern.empty()) return;
  std::size_t hit = text.find(pattern);
  if (hit == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (hit != std::string::npos) {
    out.append(text, from, hit - from);
    out.append(replacement);
    // The search resumes after the match and never looks into the replacement, so "aa" to "b"
    // turns "aaa" into "ba". `text` stays untouched until the final swap, so both views may point
    // into it.
    from = hit + pattern.size();
    hit = text.find(pattern, from);
  }
  out.append(text, from, std::string::npos);
  text.swap(out);
}

std::vector<std::string> word_list(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  char32_t mapped[3];
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_at(text, pos);
    pos += c.len;
    // Anything but a letter or digit ends a word, the underscore included: "Foo_bar" gives "foo"
    // and "bar".
    if (is_letter_or_digit(c.cp)) {
      const std::size_t n = full_lower(c.cp, mapped);
      for (std::size_t k = 0; k < n; ++k) append_utf8(current, mapped[k]);
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string join_text_pieces(std::string_view first, std::string_view second) {
  const std::string_view a = trim(first);
  const std::string_view b = trim(second);
  std::string out;
  out.reserve(a.size() + b.size() + 1);
  out.append(a);
  // An empty side adds no space, so joining with a blank piece returns the other one trimmed.
  if (!a.empty() && !b.empty() && !is_no_space_script(last_char(a).cp) && !is_no_space_script(decode_at(b, 0).cp)) {
    out.push_back(' ');
  }
  out.append(b);
  return out;
}

}  // namespace vorbellix::dictionary
