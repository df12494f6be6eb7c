#pragma once
// The clean-up gate: which of a dictation's transforms must run and which the rule passes already
// made unnecessary. Only the shipped clean-up may be skipped, and only with `polish.rules_first`;
// every other model transform runs with its reason logged, and rule transforms are never touched.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace vorbellix::pipeline::polish {

struct GateInputs {
  bool rules_first = false;
  bool smart_formatting = true;
  std::string_view text;
  bool long_runs_allowed = false;  // the engine decoded with its priming sentence: runs may be 12 words
  std::span<const std::string> languages;
};

// The transcript's language, then each run's language in run order, no repeats.
std::vector<std::string> gate_languages(const std::optional<std::string>& language,
                                        std::span<const std::string> run_languages);

// Why a model transform must run, or none when the rules left nothing for the model.
std::optional<std::string> gate_reason(const settings::Transform& transform, const GateInputs& in);

// The transforms that run, in the order they came, each decision logged.
std::vector<settings::Transform> gate_transforms(std::vector<settings::Transform> transforms, const GateInputs& in);

// The largest word count of the pieces the text falls into when cut at every punctuation mark.
std::size_t longest_unpunctuated_run(std::string_view text);
// A lower-case letter or digit, a space, then a Cyrillic capital: a full stop is missing.
bool capital_mid_sentence(std::string_view text);
// The first maximal run of alphabetic or numeric characters.
std::optional<std::string_view> next_alnum_word(std::string_view text);
bool is_greeting_word(std::string_view word);
std::size_t count_sentences(std::string_view text);

}  // namespace vorbellix::pipeline::polish
