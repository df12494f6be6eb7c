/*
 * Maps UTF-8 text to upper or lower case, mostly one decoded character at a time. The text
 * functions pass a push callback to one shared loop, which decodes a character, lets the callback
 * append its mapping and steps on by the length in the source. ASCII and the Turkic i letters are
 * settled by hand first, so in these per-character mappings ICU sees only what is left. The
 * root-locale function is the exception: it hands ICU the whole string, because its result depends
 * on neighbouring characters. Nothing is kept between calls.
 */
#include "text/case.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "text/utf8.hpp"

namespace vorbellix::text {

namespace {

using IcuCaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::size_t full_map(char32_t c, char32_t out[3], IcuCaseFn fn) {
  UChar src[2];
  int32_t src_len = 0;
  // The macro writes without a bounds check. Two units are enough, since a code point takes at
  // most one surrogate pair: U+10400 becomes D801 DC00.
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = fn(dst, 8, src, src_len, "", &status);
  // An ICU error or an empty result passes the character through unchanged, so the caller gets at
  // least one character back.
  if (U_FAILURE(status) || n <= 0) {
    out[0] = c;
    return 1;
  }
  std::size_t count = 0;
  // `n` counts UTF-16 units and `count` counts code points, so the two can differ; the second
  // bound keeps the writes inside the three slots of `out`.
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

// Each character of the text, as `push` appends it.
template <typename Push>
std::string map_chars(std::string_view text, Push push) {
  std::string out;
  // Only a starting size, as a mapping can be longer than its source: İ takes two bytes, i with
  // U+0307 takes three.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_at(text, pos);
    push(out, c.cp);
    pos += c.len;
  }
  return out;
}

}  // namespace

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

bool folds_to_itself(char32_t c) {
  if (c < 0x80) return !(c >= 'A' && c <= 'Z');
  const auto u = static_cast<UChar32>(c);
  // Both tests are needed: ſ is already lower case, so u_tolower leaves it alone, but folding
  // turns it into s.
  return u_tolower(u) == u && u_foldCase(u, U_FOLD_CASE_DEFAULT) == u;
}

std::size_t full_lower(char32_t c, char32_t out[3]) {
  // The only unconditional full lower-case mapping that differs from the simple one is İ's; the
  // conditional ones (final sigma, Lithuanian, Turkic) never apply to one character without a
  // locale, so the simple mapping serves for everything else.
  if (c == 0x130) {
    out[0] = U'i';
    out[1] = 0x307;
    return 2;
  }
  out[0] = simple_lower(c);
  return 1;
}

namespace {

// The full lower-case mapping of `c`, with ё made е when `yo_as_e`.
void push_full_lower(std::string& out, char32_t c, bool yo_as_e) {
  char32_t mapped[3];
  const std::size_t n = full_lower(c, mapped);
  // The test looks at the mapped character, so Ё is lowered to ё first and then becomes е as well.
  for (std::size_t i = 0; i < n; ++i) append_utf8(out, yo_as_e && mapped[i] == 0x451 ? char32_t{0x435} : mapped[i]);
}

}  // namespace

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
  // Caught before the full mapping, which would leave a combining U+0307 after the i.
  if (c == 0x130) {
    out.push_back('i');
    return;
  }
  push_full_lower(out, c, false);
}

std::string uppercase_text(std::string_view text, bool turkic) {
  return map_chars(text, [turkic](std::string& out, char32_t c) { push_uppercase(out, c, turkic); });
}

std::string lowercase_text(std::string_view text, bool turkic) {
  return map_chars(text, [turkic](std::string& out, char32_t c) { push_lowercase(out, c, turkic); });
}

std::string lowercase_full_mapping(std::string_view text) {
  return map_chars(text, [](std::string& out, char32_t c) { push_full_lower(out, c, false); });
}

std::string lowercase_root_locale(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string capitalize_first(std::string_view text, bool turkic) {
  std::string out;
  if (text.empty()) return out;
  // Spare room for a first character that grows, as when the Turkic flag turns the one-byte i into
  // the two-byte İ.
  out.reserve(text.size() + 2);
  const Utf8Char first = decode_at(text, 0);
  push_uppercase(out, first.cp, turkic);
  // The rest is copied byte for byte without decoding, so invalid bytes after the first character
  // stay as they are, while an invalid first byte comes out as U+FFFD.
  out.append(text.substr(first.len));
  return out;
}

std::string fold_key(std::string_view text) {
  return map_chars(text, [](std::string& out, char32_t c) { push_full_lower(out, c, true); });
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
  // A given tag decides alone: "tr-TR" gives true, and "en" gives false even when the text holds
  // ğ.
  if (language) {
    const std::string_view base = base_language(*language);
    return base == "tr" || base == "az";
  }
  return has_turkic_letter(text);
}

std::string_view base_language(std::string_view tag) {
  // The result is a view into `tag`, so it is valid only as long as the bytes behind the tag.
  const std::size_t cut = tag.find_first_of("_-");
  return cut == std::string_view::npos ? tag : tag.substr(0, cut);
}

}  // namespace vorbellix::text
