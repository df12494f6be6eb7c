#pragma once
// Echo of the dictionary terms: passages that a speech model recited from its prompt instead of
// hearing them. Words are compared by their letters and digits alone, so case and punctuation
// never keep an echo from being found.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::dictionary::echo {

// Only the letters and digits of the text (ASCII ones, and from U+00AA on every alphabetic or
// numeric character), lower-cased: ASCII capitals by their small letter, characters from U+00C0
// on by their full lower-case mapping, U+00AA..U+00BF as they are. Everything else is dropped.
std::string normalise_for_compare(std::string_view text);

// A walk over the words of a list of texts, in order. The texts must outlive the walk.
class WordIterator {
 public:
  explicit WordIterator(std::span<const std::string> texts) : texts_(texts) {}

 private:
  friend std::optional<std::string> next_word(WordIterator& words);

  std::span<const std::string> texts_;
  std::size_t text_ = 0;  // index of the text being split
  std::size_t pos_ = 0;   // byte offset inside that text
};

// The next word of the walk in its normalised form, skipping pieces that normalise to nothing;
// std::nullopt once every text is used up (and on every call after). Words are the pieces between
// Unicode white space; a word never runs from one text into the next.
std::optional<std::string> next_word(WordIterator& words);

// The text with every recited stretch of the prompt taken out: four or more words in a row that
// repeat the prompt words (from `terms`) in prompt order, or the whole text when it is exactly the
// prompt. When something is taken out, the words left are joined with single spaces; otherwise the
// text comes back as it was. Terms holding fewer than two words in all never take anything out.
std::string strip_prompt_echo(std::string_view text, std::span<const std::string> terms);

// ---- term matching ---------------------------------------------------------------------------

// A word of a text that has something comparable: its index among the text's words and its
// normal form (never empty).
struct KeyedWord {
  std::size_t position = 0;
  std::string normal;
  bool operator==(const KeyedWord&) const = default;
};

// The words of a text as slices of it (between Unicode white space, in order), and those with a
// normal form. The slices point into the text, which must outlive them.
struct EchoWords {
  std::vector<std::string_view> words;
  std::vector<KeyedWord> keyed;
};

EchoWords echo_words(std::string_view text);

// A run of `length` entries from `start` in a list of normal forms that spells one term.
struct TermMatch {
  std::size_t start = 0;
  std::size_t length = 0;
  bool operator==(const TermMatch&) const = default;
};

// A walk over the dictionary terms, one term at a time. The terms must outlive the walk.
class TermWords {
 public:
  explicit TermWords(std::span<const std::string> terms) : terms_(terms) {}

 private:
  friend std::optional<std::vector<std::string>> next_term_words(TermWords& walk);

  std::span<const std::string> terms_;
  std::size_t next_ = 0;
};

// The next term's words in normal form (pieces that normalise to nothing left out), skipping terms
// that keep no word; std::nullopt after the last term.
std::optional<std::vector<std::string>> next_term_words(TermWords& walk);

// Every place where a term is spelled out in `normals`, longer terms first so that a term inside a
// longer one is not matched again there; no entry belongs to two matches. Sorted by start, then
// length.
std::vector<TermMatch> find_terms(std::span<const std::string> normals, std::span<const std::string> terms);

}  // namespace vorbellix::dictionary::echo
