/*
 * Sends the clean-up system prompt to the model before there is a text to clean, with an empty
 * transcript and room for one token of answer, which is thrown away. prompt_ahead_index finds the
 * transform worth preparing, build_prompt_ahead turns it into a request, and prompt_ahead makes
 * the blocking call and logs the result. The two spawning functions move that work to the
 * runtime's blocking pool, either with a finished task or with the settings to build one from.
 */
#include "pipeline/internal/polish/prompt_ahead.hpp"

#include <chrono>
#include <memory>
#include <tuple>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "llm/prompt.hpp"
#include "pipeline/polish/cleanup_step.hpp"
#include "settings/prompt_terms.hpp"

namespace vorbellix::pipeline::polish {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::pipeline::polish";

}  // namespace

// Passes over rules, transforms that need spoken code and those left to a later step. The first
// one remaining decides: if it is not a built-in ai transform the search ends with nothing, even
// when a built-in one follows.
std::optional<std::size_t> prompt_ahead_index(std::span<const settings::Transform> transforms) {
  for (std::size_t i = 0; i < transforms.size(); ++i) {
    const settings::Transform& t = transforms[i];
    if (t.kind == settings::TransformKind::Rules || t.needs_spoken_code || left_to_later_step(transforms, i)) continue;
    if (!t.builtin || t.kind != settings::TransformKind::Ai) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

std::optional<settings::Transform> prompt_ahead_transform(std::span<const settings::Transform> transforms) {
  const auto at = prompt_ahead_index(transforms);
  if (!at) return std::nullopt;
  return transforms[*at];
}

std::optional<PromptAhead> build_prompt_ahead(const settings::Transform& transform, std::span<const std::string> terms,
                                              const settings::Settings& settings, const ModelAccess& access) {
  const ModelChoice choice = choose_model(transform, settings, access);
  llm::ProviderPtr provider = provider_for(access, choice.provider);
  if (!provider) return std::nullopt;
  PromptAhead task;
  task.provider = std::move(provider);
  task.request.model = choice.model;
  const auto ranking = term_ranking(access);
  // Uses the same model choice, terms and ranking as the real call, but no languages are passed
  // here.
  task.request.system = llm::cleanup_system_prompt(
      llm::PromptInputs{transform.system, terms, settings, choice.provider, choice.model, {}, ranking.get()});
  task.request.user = wrap_transcript("");
  task.request.timeout_ms = settings.polish.timeout_ms;
  task.request.max_tokens = 1;
  task.request.temperature = 0.0f;
  task.request.bounded = copies_input(transform);
  return task;
}

// A failure is only logged at debug level, as no result depends on this call.
void prompt_ahead(PromptAhead task, const core::Clock& clock) {
  if (!task.provider) return;
  const auto start = clock.steady();
  const auto answer = task.provider->complete(task.request);
  if (answer) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady() - start).count();
    core::log::info(kTarget, "cleanup prompt read ahead in {} ms ({})", ms, task.provider->id());
  } else {
    core::log::debug(kTarget, "reading the cleanup prompt ahead failed: {}", answer.error().message());
  }
}

std::future<void> spawn_prompt_ahead(core::Runtime& runtime, PromptAhead task,
                                     std::shared_ptr<const core::Clock> clock) {
  // Shared ownership keeps the lambda copyable even if the task is not. The body moves the task
  // out, so it can do its work only once.
  auto owned = std::make_shared<PromptAhead>(std::move(task));
  return runtime.spawn_blocking([owned, clock = std::move(clock)] { prompt_ahead(std::move(*owned), *clock); });
}

// Takes everything by value because the job may outlive the caller. Choosing the model and
// building the prompt also happen on the blocking pool, and an unknown provider ends the job
// without a call.
std::future<void> read_ahead_for_dictation(core::Runtime& runtime, settings::Settings settings,
                                           settings::Transform transform, ModelAccess access,
                                           std::shared_ptr<const core::Clock> clock) {
  auto job = std::make_shared<std::tuple<settings::Settings, settings::Transform, ModelAccess>>(
      std::move(settings), std::move(transform), std::move(access));
  return runtime.spawn_blocking([job, clock = std::move(clock)] {
    const auto& [s, transform, access] = *job;
    auto task = build_prompt_ahead(transform, settings::dictionary_prompt_terms(s.dictionary), s, access);
    if (task) prompt_ahead(std::move(*task), *clock);
  });
}

}  // namespace vorbellix::pipeline::polish
