#pragma once
// Which spoken words survive in a model's text: a longest-common-subsequence alignment of the two
// word lists, the counts of lost and added words, a translated-answer test, the differences cut
// into gaps, and the two word-similarity tests the guard uses. Pure functions.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "pipeline/internal/guard/tokens.hpp"

namespace vorbellix::pipeline::guard {

struct InputMatch {
  bool matched = false;
  std::size_t output = 0;
};

struct Alignment {
  std::vector<GuardWord> input;   // spoken words, fillers removed
  std::vector<GuardWord> output;  // the model's words
  std::vector<InputMatch> input_matches;
  std::vector<bool> output_matched;
  WordScript dominant = WordScript::None;
};

struct GuardVerdict {
  std::size_t lost = 0;
  std::size_t added = 0;
  std::size_t limit = 0;
  bool translated = false;
  bool translated_part = false;
};

// Word ranges of an alignment, end exclusive; at most one of the two stretches is empty.
struct Gap {
  std::size_t input_start = 0;
  std::size_t input_end = 0;
  std::size_t output_start = 0;
  std::size_t output_end = 0;
  bool operator==(const Gap&) const = default;
};

bool is_filler(std::string_view word);
bool is_function_word(std::string_view word);

// None when both texts have the same words.
std::optional<Alignment> align(std::string_view spoken, std::string_view model);
GuardVerdict assess(const Alignment& alignment);
std::vector<Gap> gaps(const Alignment& alignment);

bool same_word(const GuardWord& a, const GuardWord& b);
bool related_words(const GuardWord& a, const GuardWord& b);

std::size_t edit_distance(std::string_view a, std::string_view b);
std::size_t common_prefix_len(std::string_view a, std::string_view b);

}  // namespace vorbellix::pipeline::guard
