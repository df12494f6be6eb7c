#include "selection/internal/transform.hpp"

#include "inject/ax.hpp"
#include "inject/injectors.hpp"
#include "inject/keycode.hpp"
#include "inject/rich.hpp"
#include "pipeline/route.hpp"
#include "pipeline/transforms/catalog.hpp"
#include "pipeline/transforms/rules.hpp"
#include "settings/prompt_terms.hpp"
#include "text/white_space.hpp"

namespace vorbellix::selection {

std::optional<TransformText> read_selection_for_transform(const platform::Desktop& desktop,
                                                          inject::KeyEventBackend& backend) {
  if (auto text = inject::ax::selected_text(desktop); text && !text::is_blank(*text)) {
    return TransformText{TransformSource::Selection, std::move(*text)};
  }
  // A password field answers no selection above; the copy chord is not pressed in one either.
  if (auto element = inject::ax::focused_element(desktop); element && inject::ax::is_secure_field(*element)) {
    return std::nullopt;
  }
  if (auto text = inject::keycode::copy_selection(desktop, backend); text && !text::is_blank(*text)) {
    return TransformText{TransformSource::CopiedSelection, std::move(*text)};
  }
  return std::nullopt;
}

std::expected<std::string, ModelFailure> run_transform_by_id(const Services& svc, const std::string& text,
                                                             std::vector<std::string> prompt_terms,
                                                             const settings::Settings& settings,
                                                             const std::string& transform_id) {
  if (!svc.model) return std::unexpected(ModelFailure{});
  ModelAsk ask;
  ask.text = text;
  ask.transforms.push_back(pipeline::transforms::find_transform(transform_id, settings.transforms.items));
  ask.prompt_terms = std::move(prompt_terms);
  ask.settings = settings;
  // A transform asked for by name runs its model even with clean-up by a model switched off.
  ask.settings.polish.enabled = true;
  return svc.model(ask);
}

namespace {

// A model transform runs with its own model when that model's provider is ready, else with the
// clean-up's; whether that provider may be used now (a refusal is shown by check_provider).
bool model_provider_ready(const Services& svc, const settings::Settings& settings, const settings::Transform& t) {
  std::string provider = settings.polish.provider;
  std::string model_id = settings.polish.model;
  if (t.model) {
    const std::string chosen = t.model->provider.empty() ? settings.polish.provider : t.model->provider;
    if (!svc.models.ready || svc.models.ready(chosen)) {
      provider = chosen;
      model_id = t.model->model;
    }
  }
  return check_provider(svc, provider, model_id);
}

// The key event backend that reads the selection; none, with the refusal shown, without the permission.
std::shared_ptr<inject::KeyEventBackend> selection_backend(const Services& svc) {
  inject::InsertionState insertion = svc.insertion;
  auto opened = inject::open_input_backend(insertion);
  if (!opened) {
    emit_error(svc, "permission", "Transform needs Accessibility to read the selection", std::string("Open Settings"));
    return nullptr;
  }
  return *opened;
}

// The selected text, or else the newest dictation; none, with the reason shown, when both are missing.
std::optional<TransformText> text_to_transform(const Services& svc, const platform::Desktop& desktop,
                                               inject::KeyEventBackend& backend) {
  std::optional<TransformText> read =
      on_main_answer([&] { return read_selection_for_transform(desktop, backend); }).value_or(std::nullopt);
  if (read) return read;
  auto newest = newest_history_text(svc.history);
  if (!newest || text::is_blank(*newest)) {
    emit_error(svc, "transform", "Nothing selected, and no recent dictation to fall back on");
    return std::nullopt;
  }
  return TransformText{TransformSource::LastDictation, std::move(*newest)};
}

// The text through the transform's rules or its model; none, with the failure shown, when the model
// gave nothing usable.
std::optional<std::string> transformed_text(const Services& svc, const settings::Settings& settings,
                                            const settings::Transform& t, const std::string& transform_id,
                                            const std::string& text) {
  if (t.kind != settings::TransformKind::Ai)
    return pipeline::transforms::rules::apply_steps(t.steps, text, svc.shared.dictation.rule_patterns);
  start_polishing(svc, std::nullopt);
  auto outcome =
      run_transform_by_id(svc, text, settings::dictionary_prompt_terms(settings.dictionary), settings, transform_id);
  end_polishing(svc);
  if (!outcome) {
    emit_error(svc, "transform", "The model did not return anything usable");
    return std::nullopt;
  }
  return std::move(*outcome);
}

// The result where the text came from: over the selection, or on the clipboard when it cannot go
// there or came from the last dictation.
void put_back(const Services& svc, const settings::Settings& settings, const std::shared_ptr<inject::KeyEventBackend>& backend,
              TransformSource source, const std::string& result) {
  const platform::Desktop& desktop = svc.insertion.desktop;
  bool replaced = false;
  switch (source) {
    case TransformSource::Selection:
      replaced = on_main_answer([&] { return inject::ax::set_selected_text(desktop, result); }).value_or(false);
      break;
    case TransformSource::CopiedSelection: {
      // The paste replaces what was selected: a space after it would be a character the selection
      // never had.
      settings::Settings over_selection = settings;
      over_selection.injection.trailing_space = false;
      replaced = on_main_answer([&] {
                   inject::ClipboardInjector injector(desktop, backend);
                   return inject::run_injector(desktop, result, injector, over_selection).has_value();
                 }).value_or(false);
      break;
    }
    case TransformSource::LastDictation:
      if (desktop.pasteboard) (void)inject::rich::write_pasteboard(*desktop.pasteboard, result);
      emit_error(svc, "transform", "Nothing was selected — transformed your last dictation and copied it");
      return;
  }
  if (replaced) return;
  copy_on_main(desktop, result);
  emit_error(svc, "inject", std::string(kNotReplacedText));
}

}  // namespace

void transform_selection(const Services& svc, const std::string& transform_id) {
  const settings::Settings settings = pipeline::effective_settings(svc.shared.speech.keys, pipeline::settings_snapshot(svc.shared)).settings;
  const settings::Transform t = pipeline::transforms::find_transform(transform_id, settings.transforms.items);
  if (t.kind == settings::TransformKind::Ai && !model_provider_ready(svc, settings, t)) return;
  const std::shared_ptr<inject::KeyEventBackend> backend = selection_backend(svc);
  if (!backend) return;
  await_focus_back(svc);
  const std::optional<TransformText> read = text_to_transform(svc, svc.insertion.desktop, *backend);
  if (!read) return;
  const std::optional<std::string> result = transformed_text(svc, settings, t, transform_id, read->text);
  if (!result) return;
  if (auto g = svc.last_ai_edit.lock()) **g = inject::LastAiEdit{read->text, *result, true};
  put_back(svc, settings, backend, read->source, *result);
}

void spawn_transform_selection(const Services& svc, std::string transform_id) {
  spawn_task(svc, [svc, id = std::move(transform_id)] { transform_selection(svc, id); });
}

}  // namespace vorbellix::selection
