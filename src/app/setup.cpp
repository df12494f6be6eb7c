/*
 * Brings the application up inside the shell: loads the settings, makes the state, links it to the
 * shell, the sound output and the calendars, then installs the windows and starts the workers. The
 * state comes first because nearly everything after it reaches it through app_state. The set-up
 * steps run in two groups, one before the windows and panels are installed and one after. Panels
 * and the menu bar item may fail with no more than a log line, but a worker thread that cannot be
 * made ends the process.
 */
#include "app/internal/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>

#include "account/runtime.hpp"
#include "app/internal/meeting_services.hpp"
#include "app/internal/setup_steps.hpp"
#include "app/internal/shell_settings.hpp"
#include "app/internal/tray_services.hpp"
#include "app/internal/watchers.hpp"
#include "app/state.hpp"
#include "calendar/clients.hpp"
#include "chrome/chrome.hpp"
#include "commands/watchers.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "hud/panel.hpp"
#include "meeting/calls/platform.hpp"
#include "models/registry.hpp"
#include "pipeline/bar.hpp"
#include "platform/plugins/opener.hpp"
#include "scratchpad/panel.hpp"
#include "settings/store.hpp"
#include "stt/local/model_engines.hpp"
#include "sync/capture.hpp"
#include "sync/hub.hpp"
#include "tray/install.hpp"

namespace vorbellix::app {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";

// Starts an unnamed thread of the application, joined at quit; a thread that cannot be made ends
// the process.
void spawn_worker(platform::Shell& app, std::function<void(std::stop_token)> body) {
  try {
    app_state(app).workers.start({}, std::move(body));
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

// A chosen speech model that is not on disk and that this build could not run gives way to the
// first catalog speech model that could; the choice is kept in memory until the settings are next
// saved. A model already downloaded stays chosen.
void choose_runnable_speech_model(settings::Settings& s) {
  namespace reg = models::registry;
  // An id the catalog does not know, or one that is not a speech model, is left alone too.
  const reg::CatalogModel* chosen = reg::find_model(s.stt.active_model);
  if (!chosen || !reg::is_speech(chosen->engine) || reg::is_downloaded(*chosen) || stt::local::could_run_here(*chosen))
    return;
  // Catalog order decides which model is taken. When none can run here the loop ends without a
  // change and the original choice stands.
  for (const reg::CatalogModel& m : reg::catalog()) {
    if (reg::is_speech(m.engine) && stt::local::could_run_here(m)) {
      s.stt.active_model = std::string(m.id);
      return;
    }
  }
}

}  // namespace

// Needs the state to exist. The HUD panel is installed before the worker that tracks the cursor
// for it is started.
void install_window_chrome(platform::Shell& app) {
  chrome::apply_main_material(app);
  chrome::fit_main_window(app);
  auto& state = app_state(app);
  set_activation_policy(app, settings_snapshot(state).general.show_in_dock);
  set_content_protection(app, settings_snapshot(state).privacy.hide_from_screen_share);
  publish_settings(state);
  if (auto ok = hud::install_hud_panel(app); !ok) core::log::error(kTarget, "HUD unavailable: {}", ok.error());
  // The worker owns its services by value; the lambda is mutable because the watch takes them by
  // reference. The sleep is handed the stop token so that the loop can end at quit.
  spawn_worker(app, [svc = front_app_watch_services(app)](std::stop_token stop) mutable {
    commands::watch_front_app(svc, [stop](std::chrono::milliseconds d) { return core::threads::sleep_for(stop, d); });
  });
  listen_for_shortcut_capture(app);
  if (auto ok = scratchpad::install_scratchpad_panel(app); !ok)
    core::log::error(kTarget, "scratchpad unavailable: {}", ok.error());
  spawn_worker(app, [svc = cursor_watch_services(app)](std::stop_token stop) mutable {
    // The token exists only once the worker runs, so it is put into the services here and not when
    // they are built.
    svc.stop = stop;
    commands::track_hud_cursor(svc, [stop](std::chrono::milliseconds d) { return core::threads::sleep_for(stop, d); });
  });
  install_meeting_services(app);
  install_tray_services(app);
  if (auto ok = tray::install_tray(app); !ok) core::log::error(kTarget, "menu bar item unavailable: {}", ok.error());
  pipeline::refresh_bar(app, pipeline::BarLook::Plain);
}

// The state's calendar clients with their links to the rest: the meeting link rules, for the Google
// connection the browser and the connected accounts, for the Outlook connection the browser, and the
// desktop's calendar store.
void install_calendar_services(platform::Shell& app, std::shared_ptr<calendar::CalendarStore> desktop_calendars) {
  calendar::google::Context ctx;
  ctx.endpoints = calendar::google::configured_endpoints();
  if (auto* opener = app.plugin<platform::plugins::OpenerPlugin>()) ctx.opener = opener->opener();
  // Weak on purpose: the state owns the clients and they own this context, so a shared pointer
  // here would close a cycle and the state would never be freed.
  std::weak_ptr<AppState> weak = try_app_state(app);
  ctx.connected_accounts = [weak]() -> std::optional<std::vector<std::string>> {
    const auto st = weak.lock();
    // No value means that the state is gone, which differs from an empty list, where no account is
    // connected.
    if (!st) return std::nullopt;
    return settings_snapshot(*st).notetaker.google_calendars;
  };
  ctx.secrets = app_state(app).secrets;
  calendar::outlook::Context microsoft;
  microsoft.endpoints = calendar::outlook::configured_endpoints();
  if (auto* opener = app.plugin<platform::plugins::OpenerPlugin>()) microsoft.opener = opener->opener();
  microsoft.secrets = app_state(app).secrets;
  // The clients are complete before they are stored, so whoever loads them finds both connections
  // and the link rules in place.
  app_state(app).calendars.store(std::make_shared<calendar::Clients>(
      std::move(ctx), std::move(microsoft), std::move(desktop_calendars), meeting::calls::calendar_link_rules(),
      app_state(app).zone, app_state(app).clock));
}

// The plain form: no output for the feedback sounds, and the default steps.
void setup_app(platform::Shell& app, std::shared_ptr<account::Runtime> account) {
  setup_app_with_output(app, std::move(account), nullptr, default_setup_steps());
}

void setup_app_with_output(platform::Shell& app, std::shared_ptr<account::Runtime> account,
                           std::shared_ptr<platform::AudioOutput> sound_output, const SetupSteps& steps,
                           std::shared_ptr<calendar::CalendarStore> desktop_calendars) {
  auto loaded = settings::store::load_settings();
  // Done before the settings move into the state, so that the state never holds the replaced
  // choice.
  choose_runnable_speech_model(loaded);
  manage_state(app, std::make_shared<AppState>(std::move(loaded), std::move(account)));
  auto& state = app_state(app);
  // Set before the hub's hooks are installed, because the emit hook finds the shell through this
  // handle.
  if (auto handle = state.windows.app_handle.lock()) **handle = &app;
  if (auto output = state.feedback->output.lock()) **output = std::move(sound_output);
  install_calendar_services(app, std::move(desktop_calendars));
  // The hub is part of the state, so its hooks hold a plain pointer; a shared one would keep the
  // state alive through itself.
  AppState* s = &state;
  state.settings_hub.install(sync::hub::Hooks{
      .record = [s](const settings::Settings& snapshot) { sync::capture::record_settings_change(s->sync_store, snapshot); },
      .emit =
          [s](std::string_view event, const core::json::Json& payload) {
            platform::Shell* shell = nullptr;
            // The guard lives only as long as this if statement, so the handle is unlocked again
            // before emit runs and a listener may take it. With no shell in the handle the event
            // is dropped.
            if (auto handle = s->windows.app_handle.lock()) shell = **handle;
            if (shell) shell->emit(event, payload);
          },
  });
  run_steps_before_chrome(app, steps);
  install_window_chrome(app);
  run_steps_after_chrome(app, steps);
}

}  // namespace vorbellix::app
