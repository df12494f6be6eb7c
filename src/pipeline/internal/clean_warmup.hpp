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

// The translate transform first, when there is one; then, only with the clean-up on, the mode's
// and the settings' transforms, each resolved among the user's and then the built-in ones.
std::vector<settings::Transform> starting_transforms(const settings::Settings& settings, const settings::Mode* mode,
                                                     const std::optional<settings::Transform>& translate,
                                                     bool cleanup_on);

// The clean-up is on for a dictation when its mode says so, else per `polish.enabled`.
bool cleanup_on(const settings::Settings& settings, const settings::Mode* mode);

// The step whose prompt is read ahead (the polish read-ahead's choice) when its provider is worth
// it: "ollama", or "local.llama" with that model downloaded. The provider and model are the step's
// own when it names a provider, else the clean-up settings'. `index` is its place in the list.
struct StepModel {
  std::string provider;
  std::string model;
  bool operator==(const StepModel&) const = default;
};
struct PromptWarmup {
  std::size_t index = 0;
  StepModel target;
  bool operator==(const PromptWarmup&) const = default;
};
std::optional<PromptWarmup> prompt_warmup(const std::vector<settings::Transform>& list,
                                          const settings::Settings& settings);

// The step the clean-ahead task cleans for: the first step not left to a later cleaning step, when it is a built-in
// model step "technical" or "clean" without spoken code whose provider is not the hosted one.
std::optional<std::size_t> clean_ahead_step(const std::vector<settings::Transform>& list,
                                            const settings::Settings& settings);

}  // namespace vorbellix::pipeline
