#include "pipeline/polish/prompt_ahead.hpp"

#include <chrono>
#include <memory>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "llm/prompt.hpp"
#include "pipeline/polish/cleanup_step.hpp"
#include "pipeline/polish/prompt_terms.hpp"
#include "pipeline/route.hpp"
#include "pipeline/transforms/catalog.hpp"

namespace vorbellix::pipeline::polish {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::pipeline::polish";

}  // namespace

std::optional<settings::Transform> prompt_ahead_transform(std::span<const settings::Transform> transforms) {
  for (std::size_t i = 0; i < transforms.size(); ++i) {
    if (left_to_later_step(transforms, i)) continue;
    const settings::Transform& t = transforms[i];
    if (!t.builtin || t.kind != settings::TransformKind::Ai || t.needs_spoken_code) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

std::optional<PromptAhead> build_prompt_ahead(const settings::Transform& transform, std::span<const std::string> terms,
                                              const settings::Settings& settings, const ModelAccess& access) {
  const ModelChoice choice = choose_model(transform, settings, access);
  llm::ProviderPtr provider = provider_for(access, choice.provider);
  if (!provider) return std::nullopt;
  PromptAhead task;
  task.provider = std::move(provider);
  task.request.model = choice.model;
  task.request.system =
      llm::cleanup_system_prompt(llm::PromptInputs{transform.system, terms, settings, choice.provider, choice.model, {}});
  task.request.user = wrap_transcript("");
  task.request.timeout_ms = settings.polish.timeout_ms;
  task.request.max_tokens = 1;
  task.request.temperature = 0.0f;
  task.request.bounded = copies_input(transform);
  return task;
}

void prompt_ahead(PromptAhead task) {
  if (!task.provider) return;
  const auto start = core::clock()->steady();
  const auto answer = task.provider->complete(task.request);
  if (answer) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(core::clock()->steady() - start).count();
    core::log::info(kTarget, "cleanup prompt read ahead in {} ms ({})", ms, task.provider->id());
  } else {
    core::log::debug(kTarget, "reading the cleanup prompt ahead failed: {}", answer.error().message());
  }
}

std::future<void> spawn_prompt_ahead(core::Runtime& runtime, PromptAhead task) {
  auto owned = std::make_shared<PromptAhead>(std::move(task));
  return runtime.spawn_blocking([owned] { prompt_ahead(std::move(*owned)); });
}

std::future<void> read_ahead_for_dictation(core::Runtime& runtime, settings::Settings settings,
                                           std::optional<settings::Mode> mode, ModelAccess access) {
  if (!settings.polish.enabled) return {};
  auto job = std::make_shared<std::tuple<settings::Settings, std::optional<settings::Mode>, ModelAccess>>(
      std::move(settings), std::move(mode), std::move(access));
  return runtime.spawn_blocking([job] {
    auto& [saved, mode, access] = *job;
    const settings::Settings s = effective_settings(saved).settings;
    std::vector<settings::Transform> list;
    for (const std::string& id : transforms::transforms_for_dictation(s.transforms, mode ? &*mode : nullptr))
      list.push_back(transforms::find_transform(id, s.transforms.items));
    const auto transform = prompt_ahead_transform(list);
    if (!transform) return;
    auto task = build_prompt_ahead(*transform, dictionary_prompt_terms(s.dictionary), s, access);
    if (task) prompt_ahead(std::move(*task));
  });
}

}  // namespace vorbellix::pipeline::polish
