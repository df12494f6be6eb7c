/*
 * Applies the user's dictionary to text in two separate ways. apply_dictionary runs the explicit
 * pairs, longest source first, through the shared replacement pass. apply_terms instead looks for
 * Cyrillic spellings of Latin terms: it cuts the text into words, compares windows of up to three
 * words with the candidates by consonant skeleton, then by key distance, and finally asks a
 * capitalisation guard. Both return the text unchanged when the dictionary is disabled.
 */
#include "dictionary/replacements.hpp"

#include <algorithm>
#include <string>

#include "dictionary/learn/keys.hpp"
#include "dictionary/matching.hpp"
#include "text/chars.hpp"
#include "text/sentence_ends.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::dictionary {

namespace {

struct Word {
  // Byte offsets into the text, with `end` exclusive; `chars` counts decoded characters.
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t chars = 0;
};

bool is_alphanumeric(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

std::vector<Word> split_alphanumeric(std::string_view text) {
  std::vector<Word> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    text::Utf8Char c = text::decode_at(text, pos);
    if (!is_alphanumeric(c.cp)) {
      pos += c.len;
      continue;
    }
    Word word{pos, pos, 0};
    while (pos < text.size() && is_alphanumeric(c.cp)) {
      pos += c.len;
      ++word.chars;
      c = text::decode_at(text, pos);
    }
    word.end = pos;
    words.push_back(word);
  }
  return words;
}

bool has_char(std::string_view text, bool (*pred)(char32_t)) {
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::decode_at(text, pos);
    if (pred(c.cp)) return true;
    pos += c.len;
  }
  return false;
}

bool is_non_cyrillic_letter(char32_t c) { return text::is_alphabetic(c) && !text::is_cyrillic(c); }

// A term that may stand in for a Cyrillic spelling, with its keys worked out once per call.
struct Candidate {
  // A view into the dictionary's term, so the dictionary must outlive the candidate.
  std::string_view text;
  std::size_t chars = 0;
  std::string skeleton;
  std::string key;
  bool passes_guard_at_once = false;  // an inner capital or an ASCII digit
};

// Cyrillic writes the sound of a Latin j as дж, which transliterates to "dzh". "дженкинс" gives
// "dzhenkins" and here "jenkins", the key of the term "Jenkins".
std::string replace_dzh(std::string key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    if (key.compare(i, 3, "dzh") == 0) {
      out.push_back('j');
      i += 3;
    } else {
      out.push_back(key[i++]);
    }
  }
  return out;
}

// Only Latin letters (ASCII or U+00C0..U+024F), and at least four of them.
bool latin_enough(std::string_view term) {
  std::size_t letters = 0;
  for (std::size_t pos = 0; pos < term.size();) {
    const text::Utf8Char c = text::decode_at(term, pos);
    pos += c.len;
    // Digits and punctuation neither disqualify a term nor count towards the four letters.
    if (!text::is_alphabetic(c.cp)) continue;
    const bool latin = c.cp < 0x80 || (c.cp >= 0xC0 && c.cp <= 0x24F);
    if (!latin) return false;
    ++letters;
  }
  return letters >= 4;
}

std::vector<Candidate> candidates_of(const Dictionary& dictionary) {
  std::vector<Candidate> candidates;
  for (const Term& term : dictionary.terms) {
    const std::string_view text = text::trim(term.term);
    // A term without a capital is not treated as a name and never becomes a candidate.
    if (!has_char(text, &text::is_uppercase)) continue;
    Candidate c;
    c.text = text;
    c.chars = text::char_count(text);
    candidates.push_back(std::move(c));
  }
  // The first candidate that passes wins, so longer terms are preferred and equal lengths keep the
  // dictionary's order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.chars > b.chars; });
  for (Candidate& c : candidates) {
    c.key = learn::translit_key(c.text);
    c.skeleton = learn::consonant_skeleton(c.key);
    const text::Utf8Char first = text::decode_at(c.text, 0);
    // The first character is left out because a plain leading capital is not distinctive: "GitHub"
    // passes through its H, "Docker" does not.
    c.passes_guard_at_once = has_char(c.text.substr(first.len), &text::is_uppercase) ||
                             std::any_of(c.text.begin(), c.text.end(), [](char b) { return b >= '0' && b <= '9'; });
  }
  return candidates;
}

bool guard_holds(const Candidate& c, std::string_view text, std::size_t window_start) {
  if (c.passes_guard_at_once) return true;
  // Otherwise the text itself must show a name: a capital at the start of the window that is not
  // merely the opening of the text or of a sentence. "Docker" can thus replace "Докер" in
  // mid-sentence, but not as the first word.
  if (!text::is_uppercase(text::decode_at(text, window_start).cp)) return false;
  const std::string_view before = text::trim_end(text.substr(0, window_start));
  if (before.empty()) return false;
  if (text::is_sentence_end(text::last_char(before).cp, text::SentenceEnd::capital_guard)) return false;
  return c.chars >= 5;
}

}  // namespace

std::vector<ReplacementPair> replacement_list(const Dictionary& dictionary) {
  std::vector<ReplacementPair> pairs;
  for (const Term& term : dictionary.terms) {
    for (const std::string& variant : term.variants) pairs.push_back({variant, term.term});
  }
  for (const Replacement& r : dictionary.replacements) pairs.push_back({r.from, r.to});
  // Longer sources go first so that a phrase is replaced before a word inside it. The stable sort
  // keeps variants ahead of plain replacements of the same length.
  std::stable_sort(pairs.begin(), pairs.end(), [](const ReplacementPair& a, const ReplacementPair& b) {
    return text::char_count(a.from) > text::char_count(b.from);
  });
  return pairs;
}

PassResult apply_dictionary(std::string_view text, const Dictionary& dictionary) {
  if (!dictionary.enabled) return {std::string(text), 0};
  const std::vector<ReplacementPair> pairs = replacement_list(dictionary);
  return apply_replacements(pairs, text);
}

PassResult apply_terms(std::string_view text, const Dictionary& dictionary) {
  if (!dictionary.enabled || !has_char(text, &text::is_cyrillic)) return {std::string(text), 0};
  const std::vector<Candidate> candidates = candidates_of(dictionary);
  if (candidates.empty()) return {std::string(text), 0};
  // Indexed like `candidates` after its sort, so neither may be reordered from here on.
  std::vector<bool> usable(candidates.size());
  for (std::size_t c = 0; c < candidates.size(); ++c) usable[c] = latin_enough(candidates[c].text);

  const std::vector<Word> words = split_alphanumeric(text);
  PassResult result;
  result.text.reserve(text.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < words.size()) {
    std::size_t taken_window = 0;
    const Candidate* taken = nullptr;
    // Shorter windows are tried first, and the first accepted one ends the search at this word.
    for (std::size_t n = 1; n <= 3 && i + n <= words.size(); ++n) {
      if (n >= 2) {
        const Word& left = words[i + n - 2];
        const Word& right = words[i + n - 1];
        // Words join only across exactly one space. Every longer window would contain the same
        // gap, so the search stops.
        if (text.substr(left.end, right.start - left.end) != " ") break;
        const bool short_word = std::any_of(words.begin() + static_cast<std::ptrdiff_t>(i),
                                            words.begin() + static_cast<std::ptrdiff_t>(i + n), [&](const Word& w) {
                                              // One-letter words and words made of vowels, such as
                                              // "её", may not take part in a joined window.
                                              if (w.chars < 2) return true;
                                              const std::string_view s = text.substr(w.start, w.end - w.start);
                                              return learn::consonant_skeleton(learn::translit_key(s)).empty();
                                            });
        if (short_word) break;
      }
      std::string joined;
      for (std::size_t k = i; k < i + n; ++k) joined.append(text.substr(words[k].start, words[k].end - words[k].start));
      // Skips windows that hold a Latin or other non-Cyrillic letter; digits are allowed.
      if (has_char(joined, &is_non_cyrillic_letter)) continue;
      const std::string key = replace_dzh(learn::translit_key(joined));
      const std::string skeleton = learn::consonant_skeleton(key);
      // Two consonants match too many words. For "гит хаб" the first window gives just "gt" and is
      // passed over, while both words together give "gthb".
      if (text::char_count(skeleton) < 3) continue;
      for (std::size_t c = 0; c < candidates.size(); ++c) {
        const Candidate& cand = candidates[c];
        if (!usable[c] || skeleton != cand.skeleton) continue;
        // The keys must be at least 75 percent alike: "githab" and "github" differ in one of six
        // characters, which leaves about 0.83.
        if (1.0 - learn::edit_distance_ratio(key, cand.key) < 0.75) continue;
        if (!guard_holds(cand, text, words[i].start)) continue;
        taken = &cand;
        break;
      }
      if (taken) {
        taken_window = n;
        break;
      }
    }
    if (!taken) {
      ++i;
      continue;
    }
    // `copied` marks the end of the source already written, so the text between replacements
    // passes through byte for byte.
    result.text.append(text.substr(copied, words[i].start - copied));
    result.text.append(taken->text);
    // This is always a real change: the window has no Latin letters, while a usable term has at
    // least four.
    ++result.changes;
    copied = words[i + taken_window - 1].end;
    // Steps over the whole window, so no word belongs to two replacements.
    i += taken_window;
  }
  result.text.append(text.substr(copied));
  return result;
}

}  // namespace vorbellix::dictionary
