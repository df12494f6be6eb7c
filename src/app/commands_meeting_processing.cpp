// The meeting processing commands bound to the application state: the pending question and its
// answers, the speaker models' readiness, the meeting being refined, re-transcription, and live
// translation's retry and target.
#include <array>
#include <functional>
#include <string_view>

#include "app/internal/commands.hpp"
#include "app/state.hpp"
#include "commands/settings.hpp"
#include "core/try.hpp"
#include "llm/ollama.hpp"
#include "meeting/commands/processing_commands.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/state.hpp"
#include "models/registry.hpp"

namespace vorbellix::app {

namespace {

using ProcessingCommand = std::function<commands::PageAnswer(platform::Shell&, AppState&, const core::json::Json&)>;

// One row of the command table. The name is a view, so it has to point at text that lives as long
// as the handlers, as the string literals below do.
struct ProcessingBinding {
  std::string_view name;
  ProcessingCommand run;
};

// Fills the services the target command needs from the running state, then lets that command do
// the work. The callbacks borrow state, which the caller in bind_meeting_processing holds for the
// length of the call.
commands::PageAnswer translation_target(platform::Shell&, AppState& state, const core::json::Json& a) {
  meeting::commands::TargetServices svc;
  svc.update_settings = [&state](const core::json::Json& patch) -> std::expected<void, std::string> {
    settings::RunningSettings running{state.settings, [&state](const settings::Settings&) { publish_settings(state); }};
    // The patch is applied as given, whatever the current settings are, hence the ignored
    // parameter. VX_TRY returns early with the error when the update fails.
    VX_TRY(commands::settings_commands::update_settings_from(running, [&](const settings::Settings&) { return patch; }));
    return {};
  };
  const auto session = meeting::session::services(state.meetings);
  // Without session services the command still runs: it sees the default settings here and a null
  // models pointer below.
  svc.settings = [session] { return session ? session->effects->settings() : settings::default_settings(); };
  svc.models = session ? &session->models : nullptr;
  svc.reachable = [](std::string_view provider) { return llm::ollama::is_reachable(provider); };
  svc.local_label = [](std::string_view model) -> std::optional<std::string> {
    // A model the registry does not know gives no label. The name is copied into a string of its
    // own, so the answer does not depend on the registry row.
    const auto* row = models::registry::pick_local_text_model(model);
    if (!row) return std::nullopt;
    return std::string(row->name);
  };
  return meeting::commands::set_live_translation_target_command(state.meetings, svc, a);
}

}  // namespace

void bind_meeting_processing(commands::Dispatcher& d) {
  namespace mc = meeting::commands;
  // The lambdas fit commands with shorter parameter lists to the common signature. The array size
  // must match the rows, since a larger number would add entries with an empty name and an empty
  // function.
  const std::array<ProcessingBinding, 8> bindings{{
      {"meeting_prompt", [](platform::Shell&, AppState& s, const core::json::Json&) { return mc::meeting_prompt_command(s.meetings); }},
      {"answer_meeting_prompt",
       [](platform::Shell& app, AppState& s, const core::json::Json& a) { return mc::answer_meeting_prompt_command(app, s.meetings, a); }},
      {"voice_model_ready", [](platform::Shell&, AppState&, const core::json::Json&) { return mc::voice_model_ready_command(); }},
      {"refine_models_ready", [](platform::Shell&, AppState&, const core::json::Json&) { return mc::refine_models_ready_command(); }},
      {"meeting_refining", [](platform::Shell&, AppState& s, const core::json::Json&) { return mc::meeting_refining_command(s.meetings); }},
      {"retranscribe_meeting",
       [](platform::Shell& app, AppState& s, const core::json::Json& a) { return mc::retranscribe_meeting_command(app, s.meetings, a); }},
      {"retry_line_translation",
       [](platform::Shell&, AppState& s, const core::json::Json& a) { return mc::retry_line_translation_command(s.meetings, a); }},
      {"set_live_translation_target", translation_target},
  }};
  // The table is local to this function, so each handler takes its own copy of the name and the
  // function.
  for (const ProcessingBinding& b : bindings) {
    (void)d.register_command(b.name, [name = b.name, run = b.run](platform::Shell& app, const core::json::Json& a) {
      // The state is looked up when the command is called, not when it is bound, and a failed
      // lookup is answered before the command runs.
      auto state = commands::command_state<AppState>(app, name, "vorbellix_lib::AppState");
      if (!state) return commands::respond_string(state.error());
      // The state stays alive for the whole call, also for the commands that run as tasks.
      std::shared_ptr<AppState> held = *state;
      return run(app, *held, a);
    });
  }
}

}  // namespace vorbellix::app
