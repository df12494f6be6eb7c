/*
 * Connects the speech model and routing command lists to the dispatcher and supplies the language
 * hints used for routing and warm-up. For each name and body pair a handler is registered that
 * looks up the AppState when the command is called, builds a Services bundle from it and runs the
 * body with that bundle and the page's arguments. The bundles carry lambdas that refer to the
 * state and the shell, so they must not be kept beyond the call.
 */
#include "app/internal/commands.hpp"
#include "app/internal/models.hpp"

#include "app/state.hpp"
#include "commands/models.hpp"
#include "commands/routing.hpp"
#include "core/json.hpp"
#include "models/languages.hpp"
#include "pipeline/route.hpp"
#include "platform/shell.hpp"
#include "settings/running.hpp"

namespace vorbellix::app {

namespace {

using commands::PageAnswer;
using core::json::Json;

constexpr std::string_view kModelsStateName = "vorbellix_lib::AppState";

// The callback holds its own shared_ptr, so the state lives as long as the callback does. It
// ignores its argument and publishes from the state.
settings::RunningSettings running_settings(const std::shared_ptr<AppState>& state) {
  return settings::RunningSettings{state->settings, [st = state](const settings::Settings&) { publish_settings(*st); }};
}

// The query runs with the history lock held, because the guard lasts until the if statement ends.
// Without a guard or an open history the list is empty.
std::vector<std::string> history_languages(AppState& state) {
  if (auto g = state.history.lock(); g && (*g)->has_value()) return pipeline::recent_history_languages((**g)->conn);
  return {};
}

void bind_speech_models(commands::Dispatcher& d) {
  namespace mc = commands::model_commands;
  for (const auto& [name, body] : mc::speech_model_commands()) {
    (void)d.register_command(name, [name, body](platform::Shell& app, const Json& a) -> PageAnswer {
      auto state = commands::command_state<AppState>(app, name, kModelsStateName);
      if (!state) return commands::respond_string(state.error());
      // The local shared_ptr keeps s, and the members svc points at, alive until body returns.
      AppState& s = **state;
      mc::Services svc{
          .running = running_settings(*state),
          .engine = s.models.engine,
          .cache = s.speech.local->cache,
          .local = s.speech.local.get(),
          .download = s.models.download,
          .cancel = *s.models.download_cancel,
          .free_model_offer = s.models.free_model_offer,
          .downloads = *s.models.downloads,
          .emit = [&app](std::string_view event, const Json& payload) {
            app.emit(event, core::json::OrderedJson(payload));
          },
      };
      return body(svc, a);
    });
  }
}

void bind_routing(commands::Dispatcher& d) {
  namespace rc = commands::routing_commands;
  for (const auto& [name, body] : rc::routing_commands()) {
    (void)d.register_command(name, [name, body](platform::Shell& app, const Json& a) -> PageAnswer {
      auto state = commands::command_state<AppState>(app, name, kModelsStateName);
      if (!state) return commands::respond_string(state.error());
      AppState& s = **state;
      rc::Services svc{
          .running = running_settings(*state),
          .engine = s.models.engine,
          .recent_languages = [&s] { return history_languages(s); },
          .keyboard_language = [&s] { return language_hint(s); },
          .language_hint = [&s] { return routing_hint(s); },
          .system_languages = [] { return models::registry::system_languages(); },
          .show_main_window = [&app] { platform::show_main_window(app); },
          .emit = [&app](std::string_view event, const Json& payload) {
            app.emit(event, core::json::OrderedJson(payload));
          },
      };
      return body(svc, a);
    });
  }
}

}  // namespace

// A stored latest language wins: with "de" the result is "de", with no value or an empty string it
// is whatever language_hint gives. The guard ends with the if statement, so this lock is released
// before language_hint runs.
std::optional<std::string> routing_hint(AppState& state) {
  if (auto g = state.dictation.latest_language.lock(); g && **g && !(**g)->empty()) return **g;
  return language_hint(state);
}

// The lambdas capture the state by reference, so the caller must keep the AppState alive while it
// uses the result.
commands::WarmupServices warmup_services(AppState& state) {
  return commands::WarmupServices{
      .settings = state.settings,
      .speech = state.speech,
      .engine = state.models.engine,
      .gate = state.dictation.warmup,
      .clock = *state.clock,
      .recent_languages = [&state] { return pipeline::recent_languages(state); },
      .language_hint = [&state] { return language_hint(state); },
      .local_model = state.models.local_model,
  };
}

void bind_models(commands::Dispatcher& d) {
  bind_speech_models(d);
  bind_routing(d);
}

}  // namespace vorbellix::app
