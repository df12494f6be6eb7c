#pragma once
// Sending the clean-up prompt ahead: while the user still speaks, the provider that will clean the
// dictation is sent the same system prompt with an empty transcript and room for one token, so it
// has read the prompt when the real request comes. The answer is thrown away.
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "llm/provider.hpp"
#include "pipeline/polish/polish.hpp"
#include "settings/settings.hpp"

namespace vorbellix::pipeline::polish {

struct PromptAhead {
  llm::CompletionRequest request;
  llm::ProviderPtr provider;
};

// The first of the dictation's transforms that calls a model, passing over rules, steps that need
// spoken code and a built-in clean that a later step takes over; none unless it is a built-in ai
// transform. `prompt_ahead_index` answers its place in the list.
std::optional<std::size_t> prompt_ahead_index(std::span<const settings::Transform> transforms);
std::optional<settings::Transform> prompt_ahead_transform(std::span<const settings::Transform> transforms);

// The read-ahead request for the transform on the provider and model its clean-up will use; none
// when that provider is unknown.
std::optional<PromptAhead> build_prompt_ahead(const settings::Transform& transform, std::span<const std::string> terms,
                                              const settings::Settings& settings, const ModelAccess& access = {});

// One call and its log line, timed on `clock`; blocks until the provider answers or gives up.
void prompt_ahead(PromptAhead task, const core::Clock& clock);

// Runs prompt_ahead on the runtime's blocking pool; nobody needs to wait for it.
std::future<void> spawn_prompt_ahead(core::Runtime& runtime, PromptAhead task,
                                     std::shared_ptr<const core::Clock> clock);

// A dictation that starts recording reads the prompt of `transform` ahead under the effective
// settings its clean-up will run with. The model choice and the call run on the blocking pool,
// never on the caller's thread; nobody needs to wait for the future.
std::future<void> read_ahead_for_dictation(core::Runtime& runtime, settings::Settings settings,
                                           settings::Transform transform, ModelAccess access,
                                           std::shared_ptr<const core::Clock> clock);

}  // namespace vorbellix::pipeline::polish
