#pragma once
// The system prompt of a dictation clean-up or transform sent to a language model other than the
// hosted one: the post-processor rules, the user's terms, the task, self-corrections, a writing
// style sample, the language rule and, for mixed-language dictations, the languages heard.
#include <span>
#include <string>
#include <string_view>

#include "dictionary/prompt_terms.hpp"
#include "settings/settings.hpp"

namespace vorbellix::llm {

struct PromptInputs {
  // The `system` text of the transform being run.
  std::string_view task;
  // The dictionary's terms in settings order; the prompt ranks and cuts them.
  std::span<const std::string> terms;
  const settings::Settings& settings;
  std::string_view provider;
  std::string_view model;
  // Language codes heard in the dictation, in order.
  std::span<const std::string> languages;
  // How often the user said each term; none: the terms keep settings order.
  const dictionary::TermRanking* ranking = nullptr;
};

std::string cleanup_system_prompt(const PromptInputs& in);

// A small local model gets a shorter task and no self-corrections: `local.llama` with a model the
// built-in table lacks or that does not hold the full prompt.
bool is_small_local_model(std::string_view provider, std::string_view model);

}  // namespace vorbellix::llm
