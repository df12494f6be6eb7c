/*
 * Finds dictionary terms in a text, and removes stretches where the text merely repeats the prompt
 * built from those terms. Both jobs cut text at white space and compare the pieces by their
 * lower-case letters and digits; a piece with nothing left is not compared, but indexes into the
 * full list of pieces keep its place. For the prompt, the words of all terms form one long
 * sequence, so a run may cross from one term into the next. For term matching each term stays
 * separate. The two walk classes only hold a cursor, which the free functions move forward.
 */
#include "dictionary/echo.hpp"

#include <algorithm>
#include <vector>

#include "dictionary/learn/align.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::dictionary::echo {

namespace {

// Shortest run of prompt words in a row that counts as recited when the text holds more than the
// prompt.
constexpr std::size_t kMinEchoRun = 4;

// The next piece of `text` between separators at or after byte `pos`, with `pos` moved past it;
// std::nullopt when only separators are left.
std::optional<std::string_view> next_piece(std::string_view text, std::size_t& pos) {
  // Stops at the first character that is not white space, so a piece returned below is never
  // empty.
  while (pos < text.size()) {
    const text::Utf8Char c = text::decode_at(text, pos);
    if (!text::is_white_space(c.cp)) break;
    pos += c.len;
  }
  if (pos >= text.size()) return std::nullopt;
  const std::size_t start = pos;
  while (pos < text.size()) {
    const text::Utf8Char c = text::decode_at(text, pos);
    if (text::is_white_space(c.cp)) break;
    pos += c.len;
  }
  return text.substr(start, pos - start);
}

bool is_kept(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return c >= 0xAA && (text::is_alphabetic(c) || text::is_numeric(c));
}

// The slice index is needed because lone punctuation has no entry here: the pieces "a", "-", "b"
// give entries with slices 0 and 2.
struct MatchedWord {
  std::size_t slice = 0;  // index into the text's pieces
  std::string word;       // normalised, never empty
};

// Length of the longest run of `text` words from `q` that repeats the prompt from some position.
std::size_t longest_prompt_run(const std::vector<MatchedWord>& text, std::size_t q,
                               const std::vector<std::string>& prompt) {
  // Every prompt position is tried as a start, and a run does not wrap round: with the prompt a b
  // c d, the text c d a gives 2. The result is 0 when the word at `q` is not in the prompt.
  std::size_t best = 0;
  for (std::size_t m = 0; m < prompt.size(); ++m) {
    std::size_t k = 0;
    while (q + k < text.size() && m + k < prompt.size() && text[q + k].word == prompt[m + k]) ++k;
    best = std::max(best, k);
  }
  return best;
}

}  // namespace

std::string normalise_for_compare(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::decode_at(text, pos);
    pos += c.len;
    if (!is_kept(c.cp)) continue;
    if (c.cp < 0x80) {
      out.push_back(static_cast<char>(c.cp >= 'A' && c.cp <= 'Z' ? c.cp + 0x20 : c.cp));
    } else if (c.cp < 0xC0) {
      text::append_utf8(out, c.cp);
    } else {
      // One character can become several: U+0130 lower-cases to i followed by U+0307.
      char32_t mapped[3];
      const std::size_t n = text::full_lower(c.cp, mapped);
      for (std::size_t i = 0; i < n; ++i) text::append_utf8(out, mapped[i]);
    }
  }
  return out;
}

std::optional<std::string> next_word(WordIterator& words) {
  while (words.text_ < words.texts_.size()) {
    const std::string_view text = words.texts_[words.text_];
    while (const auto piece = next_piece(text, words.pos_)) {
      std::string word = normalise_for_compare(*piece);
      if (!word.empty()) return word;
    }
    ++words.text_;
    // The offset belongs to the text just finished, so it has to go back to 0 together with the
    // step to the next one.
    words.pos_ = 0;
  }
  return std::nullopt;
}

std::string strip_prompt_echo(std::string_view text, std::span<const std::string> terms) {
  std::vector<std::string> prompt;
  WordIterator prompt_words(terms);
  while (auto word = next_word(prompt_words)) prompt.push_back(std::move(*word));
  // With a single prompt word, the whole-text rule below would delete a dictation that consists of
  // just that term.
  if (prompt.size() < 2) return std::string(text);

  // Pieces that normalise to nothing (lone punctuation) stay in `slices` but have no matched word;
  // they are taken out only when they sit inside a recited run.
  std::vector<std::string_view> slices;
  std::vector<MatchedWord> matched;
  for (std::size_t pos = 0; const auto piece = next_piece(text, pos);) {
    std::string word = normalise_for_compare(*piece);
    // The index is read before the piece is appended, so it is that piece's own.
    if (!word.empty()) matched.push_back({slices.size(), std::move(word)});
    slices.push_back(*piece);
  }

  // Lets a prompt shorter than kMinEchoRun be removed too, but only when the text holds nothing
  // else: for the terms "foo" and "bar", "Foo, bar." goes while "foo bar now" stays.
  const bool exact = matched.size() == prompt.size() &&
                     std::equal(matched.begin(), matched.end(), prompt.begin(),
                                [](const MatchedWord& t, const std::string& p) { return t.word == p; });

  std::vector<bool> removed(slices.size(), false);
  bool any_removed = false;
  for (std::size_t q = 0; q < matched.size();) {
    const std::size_t best = longest_prompt_run(matched, q, prompt);
    // A run from `q` has at most matched.size() - q words, so the second condition can hold only
    // at the first word.
    if (best >= kMinEchoRun || (exact && best == matched.size())) {
      // Fills from the first to the last recited piece, which also takes lone punctuation between
      // them. `best` is at least 2 here, so the index q + best - 1 is valid.
      std::fill(removed.begin() + static_cast<std::ptrdiff_t>(matched[q].slice),
                removed.begin() + static_cast<std::ptrdiff_t>(matched[q + best - 1].slice) + 1, true);
      any_removed = true;
      q += best;
    } else {
      ++q;
    }
  }
  if (!any_removed) return std::string(text);

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < slices.size(); ++i) {
    if (removed[i]) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(slices[i]);
  }
  return out;
}

// `position` leads from an entry in `keyed` back to the word as written: "a - b" gives three words
// but keyed positions 0 and 2.
EchoWords echo_words(std::string_view text) {
  EchoWords out;
  out.words = learn::split_words(text);
  for (std::size_t i = 0; i < out.words.size(); ++i) {
    std::string normal = normalise_for_compare(out.words[i]);
    if (!normal.empty()) out.keyed.push_back({i, std::move(normal)});
  }
  return out;
}

std::optional<std::vector<std::string>> next_term_words(TermWords& walk) {
  while (walk.next_ < walk.terms_.size()) {
    // The cursor moves on before the term is examined, so a term without words is passed over and
    // not met again.
    const std::string_view term = walk.terms_[walk.next_++];
    std::vector<std::string> words;
    for (std::size_t pos = 0; const auto piece = next_piece(term, pos);) {
      std::string word = normalise_for_compare(*piece);
      if (!word.empty()) words.push_back(std::move(word));
    }
    if (!words.empty()) return words;
  }
  return std::nullopt;
}

std::vector<TermMatch> find_terms(std::span<const std::string> normals, std::span<const std::string> terms) {
  std::vector<std::vector<std::string>> lists;
  TermWords walk(terms);
  while (auto words = next_term_words(walk)) lists.push_back(std::move(*words));
  // Terms of equal length keep their list order, so the earlier one claims the words first.
  std::stable_sort(lists.begin(), lists.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });

  const std::size_t n = normals.size();
  std::vector<bool> used(n, false);
  std::vector<TermMatch> out;
  for (const auto& term : lists) {
    const std::size_t len = term.size();
    if (len > n) continue;
    for (std::size_t i = 0; i + len <= n; ++i) {
      bool fits = true;
      // With the terms "york" and "new york" and the words new york city, "new york" goes first
      // and marks entries 0 and 1; "york" then finds entry 1 used, leaving the single match {0,
      // 2}.
      for (std::size_t k = 0; k < len && fits; ++k) fits = !used[i + k] && normals[i + k] == term[k];
      if (!fits) continue;
      std::fill(used.begin() + static_cast<std::ptrdiff_t>(i), used.begin() + static_cast<std::ptrdiff_t>(i + len),
                true);
      out.push_back({i, len});
    }
  }
  // Matches were found term by term, so they are not yet in text order.
  std::sort(out.begin(), out.end(),
            [](const TermMatch& a, const TermMatch& b) { return a.start != b.start ? a.start < b.start : a.length < b.length; });
  return out;
}

}  // namespace vorbellix::dictionary::echo
