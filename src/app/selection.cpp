/*
 * Builds the bundle of services that selection actions work with, and routes selection shortcuts
 * to those actions. The bundle joins the application state with two sets of closures: one asks
 * which model provider can be used, the other runs a model on a text. A bundle is made afresh for
 * each shortcut, while the dictation branch gets one that also knows whether its dictation has
 * been cancelled. The scratchpad shortcut needs no bundle and simply switches the window.
 */
#include "app/internal/selection.hpp"

#include "app/internal/insertion.hpp"
#include "llm/ollama.hpp"
#include "llm/providers.hpp"
#include "pipeline/polish/cleanup_step.hpp"
#include "pipeline/polish/polish.hpp"
#include "pipeline/shared_state.hpp"
#include "scratchpad/window.hpp"
#include "selection/command_mode.hpp"
#include "selection/shortcuts.hpp"

namespace vorbellix::app {

namespace {

// The closures capture copies of the key source and the shared pointers, never the parameters
// themselves, so they stay usable after this function has returned.
selection::ModelAccess model_access(const account::RuntimeSource& keys, const std::shared_ptr<llm::cli::StatusCache>& tools,
                                    std::shared_ptr<llm::local::ModelDoor> door,
                                    std::shared_ptr<llm::cli::run::Gates> gates) {
  selection::ModelAccess m;
  m.resolve = [keys, tools](std::string_view provider, std::string_view model) -> std::optional<std::string> {
    // The sense is reversed from a usual lookup: an empty answer means that nothing stands against
    // this provider and model, and a text is the reason why they cannot be used.
    auto why = llm::resolve_provider(keys, provider, model, *tools);
    if (!why) return std::nullopt;
    return why->message;
  };
  m.ready = [keys, tools](std::string_view provider) { return llm::provider_ready(keys, provider, *tools); };
  m.server_answers = [](std::string_view provider) { return llm::ollama::is_reachable(provider); };
  m.provider_for_id = [keys, door, gates](std::string_view provider) {
    return llm::provider_for_id(keys, provider, *door, *gates);
  };
  return m;
}

}  // namespace

selection::Services dictation_branch_services(platform::Shell& app, AppState& state) {
  selection::Services svc = selection_services(app, state);
  // The counter's value is fixed when the bundle is made, so make it when the branch begins. If it
  // was 4 then and a cancel moves it to 5, `current` answers false from there on, and it does not
  // recover.
  svc.current = [&state, generation = state.dictation.cancel_generation.load()] {
    return state.dictation.cancel_generation.load() == generation;
  };
  return svc;
}

selection::Services selection_services(platform::Shell& app, AppState& state) {
  selection::Services svc{app, state, insertion_state(state), state.insertion.last_ai_edit, state.history, {}, {}, {}, {}, {}};
  // The keys are read through the state's account, as its speech engines read theirs.
  svc.models = model_access(state.speech.keys, state.models.cli_auth->cache(), state.models.local_model,
                            state.models.agent_gates);
  // Model runs of an action go through the dictation's clean-up seams; a run that changed nothing
  // gives nothing usable.
  svc.model = [&state](const selection::ModelAsk& ask) -> std::expected<std::string, selection::ModelFailure> {
    // Fetched for each run, not when the closure is made, and held in a local until the run is
    // over.
    const auto services = pipeline::services(state);
    // A clean-up ask hands over its whole list of transforms; the other kind uses the first
    // transform alone.
    if (ask.cleanup_step) {
      auto r = pipeline::polish::run_cleanup_step(ask.text, ask.transforms, ask.prompt_terms, {}, std::nullopt,
                                                  ask.settings, true, *state.clock, state.dictation.rule_patterns,
                                                  services->models);
      // Text equal to the input counts as a failure even when the model ran, so the caller never
      // replaces a selection with itself. The failure carries whether the time ran out.
      if (!r.model_used || r.text == ask.text) return std::unexpected(selection::ModelFailure{r.timed_out});
      return std::move(r.text);
    }
    // Needed before front() below, which is undefined on an empty list.
    if (ask.transforms.empty()) return std::unexpected(selection::ModelFailure{});
    auto r = pipeline::polish::polish_with_model(ask.text, ask.transforms.front(), ask.prompt_terms, {}, ask.settings,
                                                 *state.clock, services->models);
    if (r.kept_input || r.text == ask.text) return std::unexpected(selection::ModelFailure{r.timed_out});
    return std::move(r.text);
  };
  return svc;
}

// True means that the action was a selection shortcut and has been passed on, not that it
// succeeded. False covers both a state that does not exist yet and an action of another kind.
bool run_selection_shortcut(platform::Shell& app, const hotkey::HotkeyAction& action) {
  using Kind = hotkey::HotkeyAction::Kind;
  auto state = try_app_state(app);
  if (!state) return false;
  switch (action.kind()) {
    case Kind::Scratchpad: on_scratchpad_shortcut(app, *state); return true;
    case Kind::Snippet: selection::on_snippet_shortcut(selection_services(app, *state), action.id()); return true;
    case Kind::Transform: selection::transform_from_menu(selection_services(app, *state), action.id()); return true;
    case Kind::PasteLast: selection::on_paste_last_shortcut(selection_services(app, *state)); return true;
    case Kind::UndoEdit: selection::on_undo_edit_shortcut(selection_services(app, *state)); return true;
    // Repolish and translate share one handler; the flag tells them apart.
    case Kind::RepolishLast: selection::on_repolish_shortcut(selection_services(app, *state), false); return true;
    case Kind::TranslateSelection: selection::on_repolish_shortcut(selection_services(app, *state), true); return true;
    default: return false;
  }
}

void on_scratchpad_shortcut(platform::Shell& app, AppState& state) {
  if (scratchpad::is_visible(app)) {
    scratchpad::hide(app);
  } else {
    scratchpad::show(app, settings_snapshot(state).scratchpad.geometry);
  }
}

void start_command_mode(platform::Shell& app) {
  selection::start_command_mode(selection_services(app, app_state(app)));
}

}  // namespace vorbellix::app
