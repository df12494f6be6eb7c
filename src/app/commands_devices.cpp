// The permission, input-device and shortcut commands, bound to the application state, and the
// services of the bar cursor and front-application watchers.
#include "app/internal/commands.hpp"
#include "app/internal/hotkey_listener.hpp"
#include "app/internal/watchers.hpp"

#include "app/state.hpp"
#include "calendar/access.hpp"
#include "commands/devices.hpp"
#include "commands/shortcuts.hpp"
#include "context/front_app.hpp"
#include "core/json.hpp"
#include "core/main_loop.hpp"
#include "hotkey/manager.hpp"
#include "meeting/calls/detect.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/active_ui.hpp"
#include "permissions/probe.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/hover.hpp"
#include "pipeline/state.hpp"
#include "platform/shell.hpp"
#include "settings/running.hpp"

namespace vorbellix::app {

namespace {

using commands::PageAnswer;
using core::json::Json;
using core::json::OrderedJson;

// Both registration loops below hand this to command_state. The other command files of this
// namespace spell the same text out at each call, so a change here does not reach them.
constexpr std::string_view kDevicesStateName = "vorbellix_lib::AppState";

// The running meeting as the notetaker state shows it: its state in the "meeting://active" form.
std::optional<OrderedJson> active_meeting(AppState& state) {
  // An empty result means that no meeting is running; callers get nullopt and not an empty JSON
  // object.
  const auto running = meeting::session::running_state(state.meetings);
  if (!running) return std::nullopt;
  return meeting::session::meeting_state(*running);
}

// The call the call watcher found, in the "meeting://call" form.
std::optional<OrderedJson> detected_call(AppState& state) {
  // The call is fetched once into a local, so the test and the conversion look at the same value
  // even if the watcher replaces it in between.
  const auto call = state.meetings.calls.call();
  if (!call) return std::nullopt;
  return meeting::calls::detect::detected_call_json(*call);
}

// Starts the listener on the main thread; a start that began there is waited for to its end.
bool start_listener_on_main(platform::Shell& app) {
  // The result of on_main wraps the bool of watch_accessibility. An empty result and a plain false
  // both come out as false, so a caller learns only whether the listener started.
  auto started = core::on_main([&app] { return watch_accessibility(app, *app_state(app).permission_probe); });
  return started && *started;
}

void bind_device_commands(commands::Dispatcher& d) {
  namespace dc = commands::device_commands;
  // One handler per row of the device command table. Name and body are captured by copy because
  // the handler runs long after this loop's variables are gone.
  for (const auto& [name, body] : dc::device_commands()) {
    (void)d.register_command(name, [name, body](platform::Shell& app, const Json& a) -> PageAnswer {
      auto state = commands::command_state<AppState>(app, name, kDevicesStateName);
      if (!state) return commands::respond_string(state.error());
      // The local state holds the shared pointer until the handler returns, which keeps s and the
      // reference captures in svc valid while body runs. A body that stored one of these callbacks
      // for later would lose that cover.
      AppState& s = **state;
      dc::Services svc{
          .probe = s.permission_probe,
          .input = pipeline::services(s)->input,
          .settings = s.settings,
          .start_listener = [&app] { return start_listener_on_main(app); },
          .active_meeting = [&s] { return active_meeting(s); },
          .detected_call = [&s] { return detected_call(s); },
          .calendar_access = [&s] { return s.calendars.load()->desktop.store()->status(); },
      };
      return body(svc, a);
    });
  }
}

// Works like bind_device_commands with another table and other services: the state is looked up on
// each call, and a failed lookup is answered with its error text before any service is built.
void bind_shortcut_commands(commands::Dispatcher& d) {
  for (const auto& [name, body] : commands::shortcut_commands()) {
    (void)d.register_command(name, [name, body](platform::Shell& app, const Json& a) -> PageAnswer {
      auto state = commands::command_state<AppState>(app, name, kDevicesStateName);
      if (!state) return commands::respond_string(state.error());
      AppState& s = **state;
      commands::ShortcutServices svc{
          .running = settings::RunningSettings{s.settings, [st = *state](const settings::Settings&) {
                                                 publish_settings(*st);
                                               }},
          .hotkeys = s.windows.hotkeys,
          .tap_failure = s.windows.tap_failure,
          .meeting_running = [&s] { return meeting::session::running_meeting(s.meetings).has_value(); },
          .accessibility_trusted = [&s] { return s.permission_probe->accessibility_trusted(); },
      };
      return body(svc, a);
    });
  }
}

// Shared by both watchers' services. Every pipeline state other than Idle counts as busy.
bool idle(AppState& state) {
  return pipeline::read_pipeline_state(state.dictation.pipeline) == pipeline::PipelineState::Idle;
}

}  // namespace

void bind_devices(commands::Dispatcher& d) {
  bind_device_commands(d);
  bind_shortcut_commands(d);
}

// The callbacks keep plain references to the shell and its AppState, so both must outlive the
// watcher that calls them.
commands::CursorWatchServices cursor_watch_services(platform::Shell& app) {
  AppState& state = app_state(app);
  return commands::CursorWatchServices{
      .app = app,
      .pipeline_idle = [&state] { return idle(state); },
      .hover = [&app](bool over) { pipeline::start_hover_watch(app, over); },
      .probe = {},
  };
}

commands::FrontAppWatchServices front_app_watch_services(platform::Shell& app) {
  AppState& state = app_state(app);
  return commands::FrontAppWatchServices{
      .suppressed_apps = [&state] { return settings_snapshot(state).general.suppressed_apps; },
      .front_bundle_id =
          [&state]() -> std::optional<std::string> {
        // The desktop is copied out while the lock is held, and the lock ends with the if
        // statement, so the front-application query runs without it. If the lock can't be had, the
        // query gets a default Desktop.
        platform::Desktop desktop;
        if (auto g = state.insertion.desktop.lock()) desktop = **g;
        return context::frontmost_app_info(desktop).bundle_id;
      },
      .pipeline_idle = [&state] { return idle(state); },
      .suppression_flag = state.front.suppressed_front,
      .pause_shortcuts =
          [&state](bool paused) {
            // Needs both the lock and a hotkey manager inside it; with either absent the request
            // is dropped, as is the result of set_paused.
            if (auto g = state.windows.hotkeys.lock(); g && **g) (void)hotkey::manager::set_paused(***g, paused);
          },
      .refresh_bar = [&app] { pipeline::refresh_bar(app, pipeline::BarLook::Plain); },
  };
}

void listen_for_shortcut_capture(platform::Shell& app) {
  // A weak pointer lets the listener stay registered without keeping the state alive. With no
  // state at this point the pointer is empty for good, and every event is ignored.
  std::weak_ptr<AppState> weak = try_app_state(app);
  app.listen(std::string(kShortcutCaptureEvent), [weak](platform::Shell&, const Json& payload) {
    const auto state = weak.lock();
    if (!state || !payload.is_object()) return;
    const auto capturing = payload.find("capturing");
    // Only a real boolean counts: a payload of {"capturing": 1} is ignored and leaves the
    // shortcuts as they are.
    if (capturing == payload.end() || !capturing->is_boolean()) return;
    const bool pause = capturing->get<bool>();
    // The end of a capture must not undo the pause of a suppressed front application. With
    // capturing false and suppressed_front set, nothing is resumed; with capturing true, the pause
    // goes through either way.
    if (!pause && state->front.suppressed_front.load()) return;
    if (auto g = state->windows.hotkeys.lock(); g && **g) (void)hotkey::manager::set_paused(***g, pause);
  });
}

}  // namespace vorbellix::app
