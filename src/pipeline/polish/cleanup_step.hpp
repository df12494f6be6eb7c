#pragma once
// The clean-up step of a dictation (or of selected text): the transforms run one after another
// over the text, rules locally and ai transforms through a language model, reusing the stretches
// cleaned while the user was still speaking. It never fails.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/polish/polish.hpp"
#include "pipeline/transforms/rules.hpp"
#include "settings/settings.hpp"

namespace vorbellix::pipeline::polish {

// One stretch of the dictation cleaned while the user spoke: its raw text and the outcome.
struct CleanedStretch {
  std::string raw;
  PolishOutcome outcome;
};

// The stretches, in order, all cleaned for one transform.
struct CleanedStretches {
  std::string transform_id;
  std::vector<CleanedStretch> stretches;
};

struct CleanupStepResult {
  // Present only when every model transform that changed the text had a cost estimate.
  std::optional<double> cost_usd;
  std::string text;
  // The names of the transforms that ran (rules) or whose answer was used (ai), in order.
  std::vector<std::string> applied;
  // Every model call counts, also those whose answer was not used.
  std::uint32_t model_ms = 0;
  bool model_used = false;
  bool timed_out = false;
  bool operator==(const CleanupStepResult&) const = default;
};

// The built-in "clean" hands over to a later built-in transform that cleans too.
bool left_to_later_step(std::span<const settings::Transform> transforms, std::size_t index);

// The raw stretches joined as the dictation text would hold them.
std::string stretch_key(std::span<const CleanedStretch> stretches);
// Whether the text starts with the key and the key ends at a word boundary.
bool starts_with_key(std::string_view text, std::string_view key);

CleanupStepResult run_cleanup_step(std::string_view text, std::span<const settings::Transform> transforms,
                                   std::span<const std::string> terms, std::span<const std::string> languages,
                                   const std::optional<CleanedStretches>& cleaned_ahead,
                                   const settings::Settings& settings, bool model_allowed, const core::Clock& clock,
                                   transforms::rules::RulePatterns& patterns, const ModelAccess& access = {});

}  // namespace vorbellix::pipeline::polish
