#pragma once
// Learning word-level corrections from an edit the user made to inserted text: which words were
// misheard and what they should have been. Rewrites, punctuation and spacing changes, changed word
// endings and whole new sentences teach nothing; a doubtful edit gives no correction at all.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/learn/align.hpp"

namespace vorbellix::dictionary::learn {

// `from` as it was inserted, `to` as the user wrote it. `strong`: the new form is a name, an
// acronym, a mixed-case word or a word with digits, or is written in another script than the old,
// so one sighting is enough to suggest it.
struct Correction {
  std::string from;
  std::string to;
  bool strong = false;
  bool operator==(const Correction&) const = default;
};

struct ScoredCorrection {
  Correction correction;
  double score = 0;  // only chooses between candidates of one run
};

// Script classes of letters, as bits.
enum ScriptClass : std::uint8_t { kLatin = 1, kCyrillic = 2, kOtherScript = 4 };

// Only the letters and digits of the text, in order.
std::string alnum_only(std::string_view text);
// The shorter transliteration key is not empty and at most 1.8 times shorter than the longer.
bool comparable_lengths(std::string_view x, std::string_view y);
// Word `index` starts a sentence: it is the first word, or the word before it ends (closing quotes
// and brackets aside) in . ! ? … or :.
bool is_sentence_start(const std::vector<std::string_view>& words, std::size_t index);
// Some word holds a digit, a capital after its first character, two or more letters all capitals,
// or begins with a capital (the first word exempt when it starts a sentence).
bool is_name_like(std::string_view text, bool at_sentence_start);
// The script classes of the text's letters.
std::uint8_t scripts_of(std::string_view text);
// The words at the ascending indexes joined by single spaces, without the non-alphanumeric ends.
std::string phrase_of(const std::vector<std::string_view>& words, const std::vector<std::size_t>& indexes);

// One correction from a run of alignment steps, or none.
std::optional<ScoredCorrection> derive_correction(const std::vector<std::string_view>& a,
                                                  const std::vector<std::string_view>& b,
                                                  const std::vector<AlignOp>& run);
// The corrections one edit teaches, in text order (possibly none).
std::vector<Correction> learn_corrections(std::string_view pasted, std::string_view edited);

// The stored form: a compact JSON array of {"from", "to", "strong"} in that key order.
std::string corrections_json(const std::vector<Correction>& corrections);
// Reads the stored form back: an array of objects with texts `from` and `to` and an optional
// boolean `strong` (absent: false); other keys are ignored. Anything else gives none.
std::optional<std::vector<Correction>> parse_corrections(std::string_view text);

}  // namespace vorbellix::dictionary::learn
