#pragma once
// The clean-up step as the finishing of a dictation reaches it: the records it takes and gives, and
// the function that runs it. The composition root plugs the real step in; without it a dictation is
// delivered as the rule passes left it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.hpp"

namespace vorbellix::pipeline::polish {

// The answer of one model call over one text.
struct PolishOutcome {
  std::optional<double> cost_usd;
  std::string text;  // the cleaned text, or the input unchanged
  std::uint32_t total_ms = 0;
  std::uint32_t model_ms = 0;
  bool kept_input = false;  // the answer was not used: `text` is the input
  bool timed_out = false;
};

// A stretch cleaned while the user was still speaking: its raw text and its clean-up.
struct CleanedStretch {
  std::string raw;
  PolishOutcome outcome;
};

// What the clean-ahead task of a dictation delivers: the transform the stretches were cleaned for
// and the stretches in spoken order.
struct CleanedStretches {
  std::string transform_id;
  std::vector<CleanedStretch> stretches;
};

struct CleanupStepResult {
  std::optional<double> cost_usd;
  std::string text;
  std::vector<std::string> applied;  // names of the transforms that ran and were used, in order
  std::uint32_t model_ms = 0;
  bool model_used = false;
  bool timed_out = false;
};

// run_cleanup_step(text, transforms, terms, languages, cleaned_ahead, settings, model_allowed).
// Blocks its caller (a task of the runtime) until every transform ran; never fails.
using RunCleanupStep = std::function<CleanupStepResult(
    std::string text, std::vector<settings::Transform> transforms, std::vector<std::string> terms,
    std::vector<std::string> languages, std::optional<CleanedStretches> cleaned_ahead,
    const settings::Settings& settings, bool model_allowed)>;

// polish_with_model(text, transform, terms, languages, settings): one model transform over one text.
using PolishWithModel = std::function<PolishOutcome(std::string text, const settings::Transform& transform,
                                                    std::vector<std::string> terms, std::vector<std::string> languages,
                                                    const settings::Settings& settings)>;

// The step used while none is plugged in: the text comes back as it went in, nothing applied.
inline CleanupStepResult no_cleanup(std::string text) {
  CleanupStepResult out;
  out.text = std::move(text);
  return out;
}

}  // namespace vorbellix::pipeline::polish
