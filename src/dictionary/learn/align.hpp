#pragma once
// Word alignment between an inserted text and the text the user left in its place: the steps
// that turn the first word list into the second, matching words by a folded key and preferring
// to pair similar words as replacements.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::dictionary::learn {

// The words of a text, split at Unicode white space, empty pieces dropped.
std::vector<std::string_view> split_words(std::string_view text);

// The word without the characters at its two ends that are not letters or digits.
std::string_view core_of(std::string_view word);

// How alike two words are (0 to 1), on their transliteration keys and consonant skeletons.
double similarity(std::string_view x, std::string_view y);

// The kind codes are stable: 2 and 3 are the steps that change or drop a word of the first list.
enum class AlignKind : std::uint8_t { Same = 0, Recase = 1, Replace = 2, Delete = 3, Insert = 4 };

struct AlignOp {
  AlignKind kind = AlignKind::Same;
  std::size_t a = 0;  // index in the first list (Same, Recase, Replace, Delete)
  std::size_t b = 0;  // index in the second list (Same, Recase, Replace, Insert)
  bool operator==(const AlignOp&) const = default;
};

// The steps in text order; nothing when either list is empty or the differing middle is longer
// than 400 words.
std::optional<std::vector<AlignOp>> align_words(const std::vector<std::string_view>& a,
                                                const std::vector<std::string_view>& b);

}  // namespace vorbellix::dictionary::learn
