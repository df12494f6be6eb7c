#pragma once
// Echo of the dictionary terms: passages that a speech model recited from its prompt instead of
// hearing them. Words are compared by their letters and digits alone, so case and punctuation
// never keep an echo from being found.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace vorbellix::dictionary::echo
