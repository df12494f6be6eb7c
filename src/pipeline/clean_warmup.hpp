#pragma once
// What a starting dictation prepares for its clean-up: the transforms it will run, the model step
// whose prompt is read ahead, and the step the clean-ahead task cleans for while the user speaks.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace vorbellix::pipeline {

// The built-in "clean" at `index` with a later built-in "casual" or "translate_to": that later
// step does the cleaning, so this one is passed over when a step is read ahead.
bool clean_step_is_covered(const std::vector<settings::Transform>& list, std::size_t index);

// The translate transform first, when there is one; then, only with the clean-up on, the mode's
// and the settings' transforms, each resolved among the user's and then the built-in ones.
std::vector<settings::Transform> starting_transforms(const settings::Settings& settings, const settings::Mode* mode,
                                                     const std::optional<settings::Transform>& translate,
                                                     bool cleanup_on);

// The clean-up is on for a dictation when its mode says so, else per `polish.enabled`.
bool cleanup_on(const settings::Settings& settings, const settings::Mode* mode);

// A step's provider and model: its own when it names one, else the clean-up settings'.
struct StepModel {
  std::string provider;
  std::string model;
  bool operator==(const StepModel&) const = default;
};
StepModel step_model(const settings::Transform& transform, const settings::Settings& settings);

// The first model step (not rules, no spoken code, not covered) whose prompt is worth reading
// ahead: its provider is "ollama", or "local.llama" with that model downloaded. `index` is its
// place in the list.
struct PromptWarmup {
  std::size_t index = 0;
  StepModel target;
  bool operator==(const PromptWarmup&) const = default;
};
std::optional<PromptWarmup> prompt_warmup(const std::vector<settings::Transform>& list,
                                          const settings::Settings& settings);

// The step the clean-ahead task cleans for: the first step not covered, when it is a built-in
// model step "technical" or "clean" without spoken code whose provider is not the hosted one.
std::optional<std::size_t> clean_ahead_step(const std::vector<settings::Transform>& list,
                                            const settings::Settings& settings);

// The user turn of a clean-up request: the transcript on its own line between "<transcript>" and
// "</transcript>", every "</transcript>" inside it broken by a zero-width space after its "<".
std::string cleanup_user_turn(std::string_view transcript);

}  // namespace vorbellix::pipeline
