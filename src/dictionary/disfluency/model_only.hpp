#pragma once
// Whether a shaped dictation holds a self-correction or a filler that the rule passes cannot settle,
// so that the clean-up gate hands it to the language model instead of trusting the rules. The
// answer is one of two fixed reasons, for the log only.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/disfluency/tokens.hpp"

namespace vorbellix::dictionary::disfluency {

inline constexpr std::string_view kUnshapedCorrection = "a self-correction the rules could not shape";
inline constexpr std::string_view kModelOnlyFiller = "a filler word where only the model can tell";

// A restatement cue ("i mean", "то есть", the language's correction cues) framed as
// "word, cue ..." with the values on both sides making a correction of one thing by another.
bool has_restatement_cue(std::span<const Token> tokens, std::span<const std::size_t> positions,
                         std::optional<std::string_view> language);

// Tries each language in order and answers the first reason found, or none. An empty list finds
// nothing.
std::optional<std::string_view> model_only_reason(std::span<const std::string> languages, std::string_view text);

}  // namespace vorbellix::dictionary::disfluency
