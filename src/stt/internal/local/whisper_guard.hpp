#pragma once
// The text analysis that guards the Whisper engine against repetition loops: whether a text looks
// looped, whether a first decode calls for decoding again, which of up to three decodes to keep,
// and the cut that takes what is left of a loop out of the kept text. Pure functions on texts,
// segment times and counts.
#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stt/local/run_result.hpp"

namespace vorbellix::stt::local::whisper {

// One element of a text cut up for the analysis: a lower-cased word, or one CJK or Thai character.
struct Unit {
  std::string text;
  std::size_t offset = 0;  // first byte in the text
  int id = 0;              // equal texts share an id, numbered in order of first appearance
};

struct Units {
  std::vector<Unit> units;
  bool mostly_cjk = false;  // fewer units than twice the CJK characters
};

// A stretch that repeats a block of `period` units: `copies` full copies (at least 2), then
// `partial` units that go on with the block.
struct RepeatedRun {
  std::size_t start = 0;
  std::size_t period = 0;
  std::size_t copies = 0;
  std::size_t partial = 0;
  // The units that repeat what came before.
  std::size_t span() const { return partial + period * (copies - 1); }
  bool operator==(const RepeatedRun&) const = default;
};

struct NgramStats {
  std::size_t total = 0;
  std::size_t repeats = 0;          // total minus the distinct n-grams
  std::size_t highest_mixed = 0;    // highest count of an n-gram whose ids are not all equal
  bool operator==(const NgramStats&) const = default;
};

struct LoopPhrase {
  std::vector<std::string> words;
  std::size_t copies = 0;
  bool operator==(const LoopPhrase&) const = default;
};

struct ChosenDecode {
  std::size_t index = 0;
  std::string text;
  bool cut = false;  // the loop cut changed the chosen text
};

Units split_units(std::string_view text);
std::optional<RepeatedRun> find_repeated_run(std::span<const int> ids);
NgramStats ngram_stats(std::span<const int> ids, std::size_t n);
bool looks_looped(std::string_view text);
bool needs_retry(const RawRun& decode);
std::set<std::string> word_set(std::string_view text);
bool covers(const std::set<std::string>& words, std::string_view text);
std::optional<LoopPhrase> loop_phrase(std::string_view text);
std::size_t ngram_repeats(std::span<const RawRun> decodes, std::size_t index);
// `decodes` holds 1 to 3 decodes in pass order.
ChosenDecode choose_decode(std::span<const RawRun> decodes);
std::string cut_repetition_loops(std::string_view text);

}  // namespace vorbellix::stt::local::whisper
