/*
 * Searches text for dictionary entries and rewrites or reports what it finds. The scans step
 * through the text one character at a time, ask match_with whether the pattern starts there and,
 * in most lookups, ask word_boundary_at whether the span stands alone. Replacement copies
 * unmatched characters into a new string and emits the target for each match, adapted to the
 * capitals of the span. Offsets and lengths are bytes of UTF-8, so a scan must move by whole
 * decoded characters.
 */
#include "dictionary/matching.hpp"

#include <algorithm>
#include <unordered_set>

#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::dictionary {

namespace {

constexpr char32_t kDottedCapitalI = 0x130;
constexpr char32_t kDotlessSmallI = 0x131;

// Capitals in the sense of the replacement casing: ASCII A-Z, or an Uppercase character of
// U+00C0..U+1F3FF.
bool is_capital(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return c >= 0xC0 && c <= 0x1F3FF && text::is_uppercase(c);
}

bool has_capital(std::string_view text) {
  for (std::size_t p = 0; p < text.size();) {
    const text::Utf8Char c = text::decode_at(text, p);
    if (is_capital(c.cp)) return true;
    p += c.len;
  }
  return false;
}

// Maps Ё to Е and ё to е without changing case; the later comparison steps deal with case.
char32_t fold_yo(char32_t c) {
  if (c == 0x401) return 0x415;
  if (c == 0x451) return 0x435;
  return c;
}

// A full lower-casing can yield several characters, so the lengths must agree before the contents
// are compared.
bool lower_equal(char32_t a, char32_t b) {
  char32_t la[3];
  char32_t lb[3];
  const std::size_t na = text::full_lower(a, la);
  const std::size_t nb = text::full_lower(b, lb);
  return na == nb && std::equal(la, la + na, lb);
}

// The comparison of one text character against one pattern character; `yo` also folds Ё/ё.
bool compare(char32_t t, char32_t p, bool yo) {
  if (yo) {
    t = fold_yo(t);
    p = fold_yo(p);
  }
  if (t == p) return true;
  if (t < 0x80 && p < 0x80) {
    // Setting bit 0x20 lowers an ASCII letter, but it also makes '@' equal to '`'; the range check
    // limits the match to letters.
    return (t | 0x20) == (p | 0x20) && (t | 0x20) >= 'a' && (t | 0x20) <= 'z';
  }
  if ((t < 0x80) != (p < 0x80)) {
    // One side ASCII: only the Turkish i forms and the Kelvin sign (lower case k) can still match,
    // so the Unicode tables need not be asked.
    const char32_t other = t < 0x80 ? p : t;
    const char32_t ascii = t < 0x80 ? t : p;
    if (other == 0x212A) return (ascii | 0x20) == U'k';
    if (other != kDottedCapitalI && other != kDotlessSmallI) return false;
  }
  // İ pairs with i, and ı with I, in both directions. These pairs are settled here because
  // ordinary lower-casing does not bring them together.
  const char32_t t_dot = t == kDottedCapitalI ? char32_t{U'i'} : t;
  if (p == kDottedCapitalI && t_dot == U'i') return true;
  if (p == U'i' && t == kDottedCapitalI) return true;
  if (t == kDotlessSmallI && p == U'I') return true;
  if (t == U'I' && p == kDotlessSmallI) return true;
  return lower_equal(t, p);
}

// Walks `pattern` against `text` from `pos`; `same_case` also demands equal capitalisation.
std::optional<std::size_t> match_with(std::string_view text, std::size_t pos, std::string_view pattern, bool yo,
                                      bool same_case) {
  // The two offsets advance separately because equal characters may differ in byte length: the
  // Kelvin sign takes three bytes and its pattern "k" one. The result is therefore measured in the
  // text, not the pattern. An empty pattern yields 0, which callers that need a real span reject.
  std::size_t t = pos;
  for (std::size_t p = 0; p < pattern.size();) {
    if (t >= text.size()) return std::nullopt;
    const text::Utf8Char tc = text::decode_at(text, t);
    const text::Utf8Char pc = text::decode_at(pattern, p);
    if (!compare(tc.cp, pc.cp, yo)) return std::nullopt;
    // Capitals are compared position by position on the original characters, so "Github" does not
    // pass for "GitHub".
    if (same_case && is_capital(tc.cp) != is_capital(pc.cp)) return std::nullopt;
    t += tc.len;
    p += pc.len;
  }
  return t - pos;
}

// The replacement text for one matched span: capitals carry over from the span's first letter.
void emit_cased(std::string& out, std::string_view span, std::string_view to, bool turkic) {
  // Skips leading digits and punctuation, since the first letter decides the casing.
  std::size_t pos = 0;
  text::Utf8Char first{};
  while (pos < span.size()) {
    first = text::decode_at(span, pos);
    if (text::is_letter(first.cp)) break;
    pos += first.len;
  }
  // A span without letters carries no case, so the replacement goes in as written.
  if (pos >= span.size()) {
    out.append(to);
    return;
  }
  // Tells a lone capital from a word in capitals: "A" has no further letter and raises just the
  // first character of the replacement.
  bool further_letter = false;
  bool all_capitals = is_capital(first.cp);
  for (std::size_t p = pos + first.len; p < span.size() && all_capitals;) {
    const text::Utf8Char c = text::decode_at(span, p);
    if (text::is_letter(c.cp)) {
      further_letter = true;
      if (!is_capital(c.cp)) all_capitals = false;
    }
    p += c.len;
  }
  // With "btw" replaced by "by the way", "BTW" gives "BY THE WAY", "Btw" gives "By the way" and
  // "btw" leaves the target unchanged.
  if (all_capitals && further_letter) {
    // A target with its own capitals, such as "GitHub", keeps its spelling even when the span is
    // all capitals.
    if (has_capital(to)) {
      out.append(to);
    } else {
      for (std::size_t p = 0; p < to.size();) {
        const text::Utf8Char c = text::decode_at(to, p);
        text::push_uppercase(out, c.cp, turkic);
        p += c.len;
      }
    }
    return;
  }
  if (is_capital(first.cp)) {
    // An empty target deletes the span; there is no first character to raise.
    if (to.empty()) return;
    const text::Utf8Char c = text::decode_at(to, 0);
    text::push_uppercase(out, c.cp, turkic);
    out.append(to.substr(c.len));
    return;
  }
  out.append(to);
}

std::string apply_pair(const ReplacementPair& pair, std::string_view text, std::size_t& changes) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // Decided once from the whole text and the target, so every match in this pass is upper-cased by
  // the same rules.
  const bool turkic = text::has_turkic_letter(text) || text::has_turkic_letter(pair.to);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto len = match_with(text, pos, pair.from, false, false);
    // The length must be positive, or `pos` would not advance past the match.
    if (len && *len > 0 && word_boundary_at(text, pos, *len)) {
      const std::string_view span = text.substr(pos, *len);
      const std::size_t before = out.size();
      emit_cased(out, span, pair.to, turkic);
      // A match that is rewritten to the same bytes does not count as a change.
      if (std::string_view(out).substr(before) != span) ++changes;
      // Continues behind the matched span in the source, so this pair never examines its own
      // output.
      pos += *len;
      continue;
    }
    const std::size_t step = text::decode_at(text, pos).len;
    out.append(text.substr(pos, step));
    pos += step;
  }
  return out;
}

bool contains_whole_word(std::string_view haystack, std::string_view needle) {
  for (std::size_t pos = 0; pos < haystack.size(); pos += text::decode_at(haystack, pos).len) {
    const auto len = match_with(haystack, pos, needle, false, false);
    if (len && *len > 0 && word_boundary_at(haystack, pos, *len)) return true;
  }
  return false;
}

}  // namespace

bool word_boundary_at(std::string_view text, std::size_t start, std::size_t length) {
  if (length == 0 || start + length > text.size()) return false;
  const std::string_view span = text.substr(start, length);
  // The start and the end of the text count as boundaries; a neighbour is examined only where one
  // exists.
  if (start > 0) {
    const char32_t before = text::decode_at(text, text::prev_char_start(text, start)).cp;
    if (text::continues_word(before, text::decode_at(span, 0).cp)) return false;
  }
  if (start + length < text.size()) {
    const char32_t after = text::decode_at(text, start + length).cp;
    if (text::continues_word(text::last_char(span).cp, after)) return false;
  }
  return true;
}

bool chars_match(char32_t text_char, char32_t pattern_char) { return compare(text_char, pattern_char, false); }

std::optional<std::size_t> match_at(std::string_view text, std::size_t pos, std::string_view pattern) {
  return match_with(text, pos, pattern, false, false);
}

PassResult apply_replacements(std::span<const ReplacementPair> pairs, std::string_view text) {
  PassResult result{std::string(text), 0};
  // Order matters because each pair sees earlier results: "foo" to "bar" followed by "bar" to
  // "baz" turns "foo" into "baz" and counts two changes.
  for (const ReplacementPair& pair : pairs) {
    if (pair.from.empty()) continue;
    result.text = apply_pair(pair, result.text, result.changes);
  }
  return result;
}

std::vector<TermUse> terms_used_in(std::span<const Term> terms, std::string_view text) {
  std::vector<TermUse> uses;
  if (text.empty()) return uses;
  // Holds views into the caller's terms, which must stay unchanged during the call. Duplicates are
  // recognised by exact bytes, so spellings that differ in case are counted separately.
  std::unordered_set<std::string_view> seen;
  for (const Term& term : terms) {
    if (text::is_blank(term.term) || !seen.insert(term.term).second) continue;
    std::size_t count = 0;
    // Moves one character on even after a match, which is what lets overlapping places count.
    for (std::size_t pos = 0; pos < text.size(); pos += text::decode_at(text, pos).len) {
      const auto len = match_with(text, pos, term.term, false, false);
      if (len && *len > 0 && word_boundary_at(text, pos, *len)) ++count;
    }
    if (count > 0) uses.push_back({term.term, count});
  }
  return uses;
}

std::vector<ReplacementPair> safe_replacements(std::span<const ReplacementPair> pairs) {
  std::vector<ReplacementPair> safe;
  for (const ReplacementPair& pair : pairs) {
    // The target is tested against every source, including its own, and case is ignored. A pair
    // from "github" to "GitHub" is therefore left out, while a pair with an empty target stays.
    const bool fires = !pair.to.empty() && std::any_of(pairs.begin(), pairs.end(), [&](const ReplacementPair& other) {
      return !other.from.empty() && contains_whole_word(pair.to, other.from);
    });
    if (!fires) safe.push_back(pair);
  }
  return safe;
}

std::vector<std::string> terms_spelled_in(std::span<const Term> terms, std::string_view text) {
  std::vector<std::string> spelled;
  for (const Term& term : terms) {
    const std::string_view trimmed = text::trim(term.term);
    // Counts characters rather than bytes; a two-letter Cyrillic term takes four bytes and is
    // still too short.
    if (text::char_count(trimmed) < 3) continue;
    if (!has_capital(trimmed)) continue;
    for (std::size_t pos = 0; pos < text.size(); pos += text::decode_at(text, pos).len) {
      const auto len = match_with(text, pos, trimmed, true, true);
      if (len && *len > 0 && word_boundary_at(text, pos, *len)) {
        spelled.emplace_back(trimmed);
        // One exact occurrence is enough; the term is not added again for later ones.
        break;
      }
    }
  }
  return spelled;
}

std::vector<std::string> replace_in_model_output(std::span<const Term> terms, std::string_view spoken) {
  std::vector<std::string> used;
  for (const Term& term : terms) {
    const std::string_view trimmed = text::trim(term.term);
    if (text::char_count(trimmed) <= 2) continue;
    if (!has_capital(trimmed)) continue;
    for (std::size_t pos = 0; pos < spoken.size(); pos += text::decode_at(spoken, pos).len) {
      // No word boundary is asked for, so a term inside a longer or inflected word also counts.
      // The length check above rules out an empty match.
      if (match_with(spoken, pos, trimmed, true, false)) {
        used.emplace_back(trimmed);
        break;
      }
    }
  }
  return used;
}

std::string respell_terms(std::string_view text, std::vector<std::string> terms) {
  // Works on the by-value copy, so the caller's list keeps its order.
  sort_longest_first(terms);
  std::string current(text);
  // Each term runs over the text left by the longer ones and is written exactly as given, without
  // the casing carry-over of emit_cased.
  for (const std::string& term : terms) {
    if (term.empty()) continue;
    std::string out;
    out.reserve(current.size());
    std::size_t pos = 0;
    while (pos < current.size()) {
      const auto len = match_with(current, pos, term, true, false);
      if (len && *len > 0 && word_boundary_at(current, pos, *len)) {
        out.append(term);
        pos += *len;
        continue;
      }
      const std::size_t step = text::decode_at(current, pos).len;
      out.append(current, pos, step);
      pos += step;
    }
    current = std::move(out);
  }
  return current;
}

void sort_longest_first(std::vector<std::string>& texts) {
  std::stable_sort(texts.begin(), texts.end(),
                   [](const std::string& a, const std::string& b) { return text::char_count(a) > text::char_count(b); });
}

}  // namespace vorbellix::dictionary
