#pragma once
// Shaping a transcript's text: the dictionary pass, the term pass and the rule passes in the spoken
// language. When the speaker switched languages inside one dictation, each language run is shaped in
// its own language and the runs are stitched back together with the punctuation and capitals at the
// seams reconciled.
//
// While one run is shaped alone, a placeholder word stands in for its neighbours so that the passes
// see a sentence that goes on; a pass that changes, moves or doubles the placeholder makes the run
// be shaped again on its own.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/types.hpp"

namespace vorbellix::dictionary {

// The placeholder for a neighbouring run.
inline constexpr std::string_view kSeamMarker = "zqxedgeqz";

// One stretch of a transcript in one language.
struct TextRun {
  std::string language;
  std::string text;
  bool operator==(const TextRun&) const = default;
};

struct Shaped {
  std::string text;
  std::size_t dictionary_changes = 0;  // dictionary and term passes, summed over every text they ran on
};

// The rule passes that shaping runs; `default_rule_passes` binds the real ones. Tests put passes
// in place that break the placeholder on purpose.
struct RulePasses {
  using Language = std::optional<std::string_view>;
  std::function<std::string(std::string_view, bool, Language)> rules;
  std::function<std::string(std::string_view, Language)> rules_without_lists;
  std::function<std::string(std::string_view)> collapse_spaces;
  std::function<std::string(std::string_view)> list_markers;
  std::function<std::string(std::string_view, Language)> capitalize_sentences;
  std::function<bool(std::string_view)> ends_with_abbreviation;
  std::function<std::string(std::string_view, Language)> join_spoken_lists;
};

const RulePasses& default_rule_passes();

// True when at least two runs carry different language tags (byte comparison).
bool runs_switch_language(std::span<const TextRun> runs);

// The runs to shape: the read-ahead text first when it is not blank (in the read-ahead language,
// else `language`, else the first run's), then every run of the transcript in order.
std::vector<TextRun> build_run_list(std::optional<std::string_view> readahead_text,
                                    std::optional<std::string_view> readahead_language,
                                    std::optional<std::string_view> language, std::span<const TextRun> runs);

// The language tag whose runs hold the most words (`count_words`), the earlier first run winning a
// tie; none without runs.
std::optional<std::string> dominant_language(std::span<const TextRun> runs);

// Dictionary pass, term pass, then the rule passes in `language`.
Shaped shape_text(std::string_view text, const Dictionary& dictionary, bool smart_formatting,
                  std::optional<std::string_view> language, const RulePasses& passes = default_rule_passes());

// Every run through the dictionary and term passes, blank runs dropped; runs of one base language
// (or with smart formatting off) joined and shaped as one text; runs of several base languages each
// shaped in its own language and stitched.
Shaped shape_runs(std::vector<TextRun> runs, const Dictionary& dictionary, bool smart_formatting,
                  const RulePasses& passes = default_rule_passes());

}  // namespace vorbellix::dictionary
