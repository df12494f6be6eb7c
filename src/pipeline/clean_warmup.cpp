/*
 * Works out what can be prepared for the clean-up before the transcript exists. The list of
 * transforms comes first, and both the prompt warm-up and the clean-ahead choice answer with an
 * index into it, so an index is valid only for the list it was computed from.
 */
#include "pipeline/internal/clean_warmup.hpp"

#include "models/registry.hpp"
#include "pipeline/internal/polish/prompt_ahead.hpp"
#include "pipeline/polish/cleanup_step.hpp"
#include "pipeline/transforms/catalog.hpp"
#include "text/white_space.hpp"

namespace vorbellix::pipeline {

namespace {

bool builtin_with_id(const settings::Transform& t, std::string_view id) { return t.builtin && t.id == id; }

// False for an unknown id, a model of another engine, or one not downloaded yet.
bool local_model_available(std::string_view id) {
  const auto* model = models::registry::find_model(id);
  return model != nullptr && model->engine == models::registry::ModelEngine::Llama && models::registry::is_downloaded(*model);
}

// A transform's model counts only when its provider is not blank. With a provider but a blank
// model, the settings' model name is kept.
StepModel step_model(const settings::Transform& transform, const settings::Settings& settings) {
  StepModel out{settings.polish.provider, settings.polish.model};
  if (transform.model && !text::trim(transform.model->provider).empty()) {
    out.provider = transform.model->provider;
    if (!text::trim(transform.model->model).empty()) out.model = transform.model->model;
  }
  return out;
}

}  // namespace

// A mode that sets the clean-up wins either way: its false turns off a clean-up enabled in the
// settings.
bool cleanup_on(const settings::Settings& settings, const settings::Mode* mode) {
  if (mode != nullptr && mode->polish) return *mode->polish;
  return settings.polish.enabled;
}

std::vector<settings::Transform> starting_transforms(const settings::Settings& settings, const settings::Mode* mode,
                                                     const std::optional<settings::Transform>& translate,
                                                     bool cleanup_on) {
  std::vector<settings::Transform> out;
  if (translate) out.push_back(*translate);
  if (!cleanup_on) return out;
  for (const auto& id : transforms::transforms_for_dictation(settings.transforms, mode))
    out.push_back(transforms::find_transform(id, settings.transforms.items));
  return out;
}

std::optional<PromptWarmup> prompt_warmup(const std::vector<settings::Transform>& list,
                                          const settings::Settings& settings) {
  // Only this one step is considered; when its provider does not qualify, no later step is tried.
  const auto index = polish::prompt_ahead_index(list);
  if (!index) return std::nullopt;
  StepModel target = step_model(list[*index], settings);
  const bool warmed =
      target.provider == "ollama" || (target.provider == "local.llama" && local_model_available(target.model));
  if (!warmed) return std::nullopt;
  return PromptWarmup{*index, std::move(target)};
}

std::optional<std::size_t> clean_ahead_step(const std::vector<settings::Transform>& list,
                                            const settings::Settings& settings) {
  // The first step not left to a later one settles the answer. If step 0 is left to a later step
  // and step 1 is the built-in "clean", the result is 1; if step 1 is a rules step, there is none,
  // whatever follows.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (polish::left_to_later_step(list, i)) continue;
    const auto& t = list[i];
    if (t.kind != settings::TransformKind::Ai || t.needs_spoken_code) return std::nullopt;
    if (!builtin_with_id(t, "technical") && !builtin_with_id(t, "clean")) return std::nullopt;
    if (step_model(t, settings).provider == "vorbellix.api") return std::nullopt;
    return i;
  }
  return std::nullopt;
}

}  // namespace vorbellix::pipeline
