/*
 * Builds the table of services that run behind the application and starts them in a fixed order.
 * default_background_services fills the table with callables bound to the real calendar, login
 * item, history, sync, permission and update code; start_background_tasks works only through that
 * table, so other implementations can be put in. The callbacks given to long-running work mostly
 * hold the application state weakly and look it up at each use. History is opened before the sync
 * engine is published, and the engine's start is handed to a timer.
 */
#include "app/internal/background_tasks.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <shared_mutex>
#include <utility>

#include "account/api.hpp"
#include "account/runtime.hpp"
#include "account/session.hpp"
#include "app/internal/hotkey_listener.hpp"
#include "app/state.hpp"
#include "calendar/startup.hpp"
#include "commands/autostart.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/timer.hpp"
#include "history/db.hpp"
#include "permissions/probe.hpp"
#include "permissions/watch.hpp"
#include "pipeline/term_ranking.hpp"
#include "settings/store.hpp"
#include "sync/engine/engine.hpp"
#include "update/startup.hpp"

namespace vorbellix::app {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";

// Forwards to the autostart manager behind the interface that reconcile_launch_at_login takes. It
// keeps only a pointer, so the manager must outlive the adapter.
class AutostartLaunchAtLogin final : public LaunchAtLogin {
 public:
  explicit AutostartLaunchAtLogin(const platform::plugins::AutostartManager& m) : m_(&m) {}
  core::Result<bool> is_enabled() override { return m_->is_enabled(); }
  core::Status enable() override { return m_->enable(); }
  core::Status disable() override { return m_->disable(); }

 private:
  const platform::plugins::AutostartManager* m_;
};

// Ends the whole process by abort, so no destructors or exit handlers run after the message.
[[noreturn]] void thread_failed() {
  std::fprintf(stderr, "failed to spawn thread\n");
  std::abort();
}

void warn_reconcile(const core::Error& e) {
  core::log::warn(kTarget, "could not reconcile launch at login: {}", e.message());
}

}  // namespace

// Reads the current registration first and writes only on a difference: wanted true with enabled
// false calls enable, while equal values touch nothing. If the read fails, no change is tried;
// either failure is logged and startup goes on.
void reconcile_launch_at_login(LaunchAtLogin& manager, bool wanted) {
  auto enabled = manager.is_enabled();
  if (!enabled) {
    warn_reconcile(enabled.error());
    return;
  }
  if (*enabled == wanted) return;
  auto ok = wanted ? manager.enable() : manager.disable();
  if (!ok) warn_reconcile(ok.error());
}

void open_history(AppState& state) {
  const auto retention = settings_snapshot(state).history.retention_days;
  // If opening fails, the function returns below and the state's history cell stays as it was, so
  // its users must cope with an empty one.
  auto opened = history::db::open_at_launch(core::paths::profile_data_dir(), retention, *state.clock);
  if (!opened) return;
  // The ranking is filled while this function still owns the connection; the next line moves the
  // opened database into the state, after which it may be reached only under the history lock.
  pipeline::dictionary_term_ranking(opened->conn, *state.dictation.term_ranking);
  if (auto g = state.history.lock()) **g = std::move(*opened);
}

namespace {

// The engine's ties to the application state and the running profile; none of them keeps the
// state alive beyond one use.
sync::engine::EngineHost sync_host(platform::Shell& app) {
  std::weak_ptr<AppState> weak = try_app_state(app);
  // Reads the shell pointer under its lock at each use. It gives null when the lock fails or no
  // handle is set, and the emitters below then drop their event.
  const auto shell_of = [](AppState& s) -> platform::Shell* {
    auto g = s.windows.app_handle.lock();
    return g ? **g : nullptr;
  };
  sync::engine::EngineHost h;
  h.parts = [weak, shell_of]() -> std::shared_ptr<sync::engine::AppParts> {
    auto s = weak.lock();
    if (!s) return nullptr;
    // The AppParts built below carries the shared pointer s as its first member, and that is what
    // keeps raw and the references taken through it valid. The callbacks that capture raw must
    // therefore not be used after the parts are gone.
    AppState* raw = s.get();
    return std::make_shared<sync::engine::AppParts>(sync::engine::AppParts{
        s,
        sync::apply::ApplySources{raw->sync_lock, raw->sync_lock_poisoned, raw->settings, raw->history,
                                  raw->meetings.db,
                                  [](const settings::Settings& saved) { settings::store::save_settings(saved); },
                                  [raw, shell_of](std::string_view event, const core::json::Json& payload) {
                                    if (auto* shell = shell_of(*raw)) shell->emit(event, payload);
                                  }},
        sync::bootstrap::Sources{raw->sync_lock, [raw] { return settings_snapshot(*raw); }, raw->history,
                                 raw->meetings.db},
        raw->sync_store});
  };
  h.settings_changed = [weak](const settings::Settings&) {
    if (auto s = weak.lock()) publish_settings(*s);
  };
  h.emit = [weak, shell_of](std::string_view event, const core::json::OrderedJson& payload) {
    auto s = weak.lock();
    if (auto* shell = s ? shell_of(*s) : nullptr) shell->emit(event, payload);
  };
  // The runtime is loaded from the state at each call, so the ids come from the one in place at
  // that moment. Without a state both values are left at their defaults.
  h.account = [weak] {
    const auto s = weak.lock();
    if (!s) return sync::engine::AccountValues{};
    const auto account = s->account.load();
    return sync::engine::AccountValues{account::account_user_id(*account), account::account_device_id(*account)};
  };
  h.learn_device_id = [weak] {
    if (const auto s = weak.lock()) account::api::learn_device_id(*s->account.load());
  };
  return sync::engine::profile_host(std::move(h), account_source(weak));
}

// The sync engine's account client. The service address is read from the settings at each
// request, as sign-in reads it; the sessions are the state's account runtime's.
sync::transport::ClientSource sync_client_source(platform::Shell& app) {
  std::weak_ptr<AppState> weak = try_app_state(app);
  return [weak] {
    auto state = weak.lock();
    // With the state gone the client is made from default settings and its runtime pointer stays
    // null.
    const settings::Account settings = state ? settings_snapshot(*state).account : settings::Account{};
    // The client points at the runtime it was made with; the answer holds that runtime for as long
    // as the client lives, so a runtime replaced meanwhile stays until the request is done.
    struct Held {
      account::api::AccountClient client;
      std::shared_ptr<account::Runtime> runtime;
    };
    auto held = std::make_shared<Held>(Held{account::api::new_client(settings.api_base_url), nullptr});
    if (state) held->runtime = state->account.load();
    // Set only once held is in its final place and owns the runtime, so the plain pointer in the
    // client and its owner live and die together.
    held->client.runtime = held->runtime.get();
    // This shared pointer points at the client but shares ownership of the whole Held, so a caller
    // that keeps only the client also keeps the runtime.
    return std::shared_ptr<const account::api::AccountClient>(held, &held->client);
  };
}

// The retries' waits take the state's account runtime as it is at each wait.
sync::transport::Pacing sync_pacing(platform::Shell& app) {
  return sync::transport::account_pacing(account_source(try_app_state(app)));
}

}  // namespace

BackgroundServices default_background_services() {
  BackgroundServices s;
  s.calendar_task = [](platform::Shell& app) {
    std::weak_ptr<AppState> weak = try_app_state(app);
    // The loop only points back at its timer, and goes when the timer goes: the pass it runs keeps
    // the timer for the whole run.
    auto timer = core::timer();
    calendar::calendar_startup_task(
        [weak] {
          // Settings are copied anew at each call, so a later pass works with changes made since
          // the earlier one.
          auto state = weak.lock();
          return state ? settings_snapshot(*state) : settings::Settings{};
        },
        [weak, timer](const settings::Settings& s) {
          std::shared_ptr<calendar::Clients> calendars;
          if (auto state = weak.lock()) calendars = state->calendars.load();
          if (calendars) calendar::refresh_remote_calendars(*calendars, s, false);
        },
        timer);
  };
  s.launch_at_login = [](platform::Shell& app) -> std::unique_ptr<LaunchAtLogin> {
    const auto* m = commands::autostart_manager(app);
    // Null means there is no autostart manager; start_background_tasks then skips the
    // reconciliation.
    if (!m) return nullptr;
    return std::make_unique<AutostartLaunchAtLogin>(*m);
  };
  s.history = [](platform::Shell& app) { open_history(app_state(app)); };
  s.make_sync_engine = [](platform::Shell& app) -> std::shared_ptr<sync::engine::SyncEngine> {
    return std::make_shared<sync::engine::Engine>(sync_host(app),
                                                  sync::transport::SyncTransport{sync_client_source(app), {},
                                                                                 sync_pacing(app)},
                                                  sync::engine::EngineSettings{}, app_state(app).clock);
  };
  s.start_sync = [](std::shared_ptr<sync::engine::SyncEngine> engine) {
    // An engine that is not the concrete Engine is left unstarted, without an error.
    if (auto e = std::dynamic_pointer_cast<sync::engine::Engine>(engine)) sync::engine::start_sync(*e);
  };
  s.watch_accessibility = [](platform::Shell& app) {
    return watch_accessibility(app, *app_state(app).permission_probe);
  };
  s.prompt_accessibility_trust = [](platform::Shell& app) {
    app_state(app).permission_probe->prompt_accessibility_trust();
  };
  s.watch_permissions = [](platform::Shell& app) -> std::function<void(std::stop_token)> {
    std::shared_ptr<permissions::PermissionProbe> probe = app_state(app).permission_probe;
    auto listener = std::make_shared<StateHotkeyListener>(app, probe);
    // A plain pointer goes into the watcher, so the shell must outlive the thread that runs the
    // returned function.
    platform::Shell* shell = &app;
    // A pass posts its hotkey start to the main thread and does not wait for it, so the job may run after
    // this thread has ended at quit: each job keeps the listener and the probe it points at alive.
    auto post = [probe, listener](std::function<void()> job) {
      post_to_main([probe, listener, job = std::move(job)] { job(); });
    };
    return [shell, probe, listener, post](std::stop_token stop) {
      permissions::watch_permissions(*shell, *listener, *probe, post,
                                     [stop](std::chrono::milliseconds d) { return core::threads::sleep_for(stop, d); });
    };
  };
  s.update_check = [](platform::Shell& app) { update::startup_update_check(app); };
  return s;
}

// Must run after the application state is installed, since app_state is used directly.
// services.timer is dereferenced only when an engine was made and published, and must be set in
// that case.
void start_background_tasks(platform::Shell& app, const BackgroundServices& services) {
  services.calendar_task(app);

  const bool wanted = settings_snapshot(app_state(app)).general.launch_at_login;
  if (auto manager = services.launch_at_login(app)) reconcile_launch_at_login(*manager, wanted);

  // The sync engine's parts refer to this same history cell, so the database is opened before an
  // engine is published and started.
  services.history(app);

  // A null engine, or a publish that answers false, skips the start, so an engine the state did
  // not take is never scheduled here.
  if (auto engine = services.make_sync_engine(app); engine && app_state(app).sync_engine.publish(engine)) {
    // Copied because the timer's callback may run after this function has returned, when the
    // services reference may no longer be valid.
    auto start = services.start_sync;
    // Even with a zero delay the start goes through the timer instead of being called here. The
    // lambda is mutable so that it can move its engine on, which suits a callback that fires once.
    services.timer->after(std::chrono::milliseconds{0}, [engine = std::move(engine), start]() mutable {
      start(std::move(engine));
    });
  }

  if (!services.watch_accessibility(app)) {
    core::log::warn(kTarget, "no accessibility grant yet; asking for it");
    services.prompt_accessibility_trust(app);
  }

  // The standard library reports a thread that cannot be created by throwing system_error. That
  // ends the process here, in contrast to the login item and history steps, whose failures are
  // tolerated.
  try {
    app_state(app).workers.start({}, services.watch_permissions(app));
  } catch (const std::system_error&) {
    thread_failed();
  }

  services.update_check(app);
}

}  // namespace vorbellix::app
