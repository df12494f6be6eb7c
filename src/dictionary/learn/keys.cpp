/*
 * Reduces words to forms that can be compared across scripts and scores how far apart two of them
 * are. The path runs from raw text through translit_key to a lower-case Latin key, and from that
 * key to its consonant skeleton, which gives a cheap first test before the edit distance. The
 * skeleton recognises lower-case Latin vowels, so it belongs after the transliteration. No state
 * is kept between calls.
 */
#include "dictionary/learn/keys.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"

namespace vorbellix::dictionary::learn {

namespace {

struct Latin {
  char32_t cyrillic;
  std::string_view latin;
};

// Latin spelling of the lower-case Cyrillic letters; any other Cyrillic character is dropped.
constexpr std::array<Latin, 35> kCyrillicToLatin{{
    {U'а', "a"},  {U'б', "b"},  {U'в', "v"},  {U'г', "g"},   {U'ґ', "g"},  {U'д', "d"},  {U'е', "e"},
    {U'ё', "e"},  {U'є', "e"},  {U'э', "e"},  {U'ж', "zh"},  {U'з', "z"},  {U'и', "i"},  {U'і', "i"},
    {U'й', "y"},  {U'ы', "y"},  {U'к', "k"},  {U'л', "l"},   {U'м', "m"},  {U'н', "n"},  {U'о', "o"},
    {U'п', "p"},  {U'р', "r"},  {U'с', "s"},  {U'т', "t"},   {U'у', "u"},  {U'ф', "f"},  {U'х', "h"},
    {U'ц', "ts"}, {U'ч', "ch"}, {U'ш', "sh"}, {U'щ', "sch"}, {U'ю', "yu"}, {U'я', "ya"}, {U'ї', "yi"},
}};

}  // namespace

std::string translit_key(std::string_view text) {
  // The branches below accept lower-case letters, so an ASCII or Cyrillic capital left by the fold
  // would vanish from the key.
  const std::string folded = text::fold_key(text);
  std::string out;
  out.reserve(folded.size());
  for (std::size_t pos = 0; pos < folded.size();) {
    const text::Utf8Char c = text::decode_at(folded, pos);
    pos += c.len;
    // ASCII that is neither letter nor digit adds nothing, which joins separate words: the folded
    // text "qwix 2" gives "kviks2".
    if (c.cp < 0x80) {
      if (c.cp >= '0' && c.cp <= '9') {
        out.push_back(static_cast<char>(c.cp));
      } else if (c.cp >= 'a' && c.cp <= 'z') {
        switch (c.cp) {
          case U'c':
          case U'q':
            out.push_back('k');
            break;
          case U'w':
            out.push_back('v');
            break;
          case U'x':
            out.append("ks");
            break;
          default:
            out.push_back(static_cast<char>(c.cp));
        }
      }
      continue;
    }
    if (text::is_cyrillic_script(c.cp)) {
      const auto it = std::find_if(kCyrillicToLatin.begin(), kCyrillicToLatin.end(),
                                   [&](const Latin& l) { return l.cyrillic == c.cp; });
      if (it != kCyrillicToLatin.end()) out.append(it->latin);
      continue;
    }
    if (text::is_alphabetic(c.cp) || text::is_numeric(c.cp)) text::append_utf8(out, c.cp);
  }
  return out;
}

std::string consonant_skeleton(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t last = 0;
  // Marks that a character was kept, so that a leading U+0000 is not taken for a repeat of the
  // initial `last`.
  bool any = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::decode_at(text, pos);
    pos += c.len;
    switch (c.cp) {
      case U'a':
      case U'e':
      case U'i':
      case U'o':
      case U'u':
      case U'y':
        continue;
      default:
        break;
    }
    // Vowels leave `last` alone, so "dokker" and "doker" both give "dkr", and "banana" gives "bn".
    if (any && c.cp == last) continue;
    text::append_utf8(out, c.cp);
    last = c.cp;
    any = true;
  }
  return out;
}

std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  // After step i, row[j] holds the distance between the first i characters of `a` and the first j
  // of `b`; one row is enough.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which the substitution needs after row[j - 1] has
    // been overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

double edit_distance_ratio(std::string_view x, std::string_view y) {
  const std::u32string a = text::to_u32(x);
  const std::u32string b = text::to_u32(y);
  const std::size_t longer = std::max(a.size(), b.size());
  if (longer == 0) return 0.0;
  // "dokker" against "doker" is one deletion over six characters, about 0.17.
  return static_cast<double>(edit_distance(a, b)) / static_cast<double>(longer);
}

}  // namespace vorbellix::dictionary::learn
