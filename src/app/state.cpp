/*
 * Builds the application state, registers it with the shell and gives the rest of the program its
 * ways to reach it. Both public constructors end in the private one, which joins the settings, the
 * secret store, the account runtime and the clock. manage_state then files the one object under
 * three types, and code that may outlive it holds a weak pointer and locks it for each call. The
 * state has to be registered before app_state is called.
 */
#include "app/state.hpp"

#include <cstdio>
#include <cstdlib>

#include "account/runtime.hpp"
#include "platform/shell.hpp"
#include "sync/hub.hpp"

namespace vorbellix::app {

// The runtime must not be null, as its secret store is read here. It is copied rather than moved
// into the next call: arguments are evaluated in no fixed order, so a move could empty the pointer
// before `secrets` is read.
AppState::AppState(settings::Settings loaded, std::shared_ptr<account::Runtime> account_runtime,
                   std::shared_ptr<const core::Clock> run_clock)
    : AppState(std::move(loaded), account_runtime->secrets, account_runtime, std::move(run_clock)) {}

AppState::AppState(settings::Settings loaded, std::shared_ptr<secrets::SecretStore> secrets,
                   std::shared_ptr<const core::Clock> run_clock)
    : AppState(std::move(loaded), std::move(secrets), nullptr, std::move(run_clock)) {}

// The base is built first, so `clock`, `zone` and `dictation.agent_tools` are ready when the
// members below take them. `run_clock` is moved into the base; from there on the base's `clock` is
// the one to use.
AppState::AppState(settings::Settings loaded, std::shared_ptr<secrets::SecretStore> secrets,
                   std::shared_ptr<account::Runtime> account_runtime, std::shared_ptr<const core::Clock> run_clock)
    : pipeline::SharedState(std::move(loaded), std::move(run_clock)),
      models(clock, dictation.agent_tools),
      secrets(std::move(secrets)),
      account(std::move(account_runtime)),
      meetings(zone) {
  meetings.clock = clock;
  meetings.db.clock = clock;
}

std::shared_ptr<calendar::Clients> unset_calendar_clients(const std::shared_ptr<secrets::SecretStore>& secrets,
                                                          std::shared_ptr<const core::TimeZone> zone,
                                                          std::shared_ptr<const core::Clock> clock) {
  calendar::google::Context google;
  google.secrets = secrets;
  calendar::outlook::Context outlook;
  outlook.secrets = secrets;
  return std::make_shared<calendar::Clients>(std::move(google), std::move(outlook), nullptr, calendar::LinkRules{},
                                             std::move(zone), std::move(clock));
}

bool manage_state(platform::Shell& app, std::shared_ptr<AppState> state) {
  // The pipeline finds its part of the same object under its own type.
  std::shared_ptr<pipeline::SharedState> shared = state;
  // An aliasing pointer: it points at the member but shares ownership of the whole state, so the
  // slot cannot outlive the object it is part of.
  std::shared_ptr<sync::engine::EngineSlot> sync_engine(state, &state->sync_engine);
  // The key source set next is stored inside the state itself; with a shared pointer there the
  // state would own itself and never be freed.
  std::weak_ptr<AppState> held = state;
  state->speech.keys = account_source(held);
  // `state` is moved away here, so every pointer derived from it has to be made above.
  if (!app.state().manage<AppState>(std::move(state))) return false;
  if (!pipeline::manage_shared_state(app, std::move(shared))) return false;
  if (!app.state().manage<sync::engine::EngineSlot>(std::move(sync_engine))) return false;
  // Added after the pipeline's, so it runs first: the long-lived threads hold the shell and post
  // to the dictation, which stops next.
  app.on_teardown([held] {
    if (const auto s = held.lock()) s->workers.join();
  });
  return true;
}

account::RuntimeSource account_source(std::weak_ptr<AppState> state) {
  return [state = std::move(state)]() -> std::shared_ptr<account::Runtime> {
    // Locked and loaded at each call, so a runtime put in place later is picked up.
    const auto s = state.lock();
    return s ? s->account.load() : nullptr;
  };
}

std::shared_ptr<AppState> try_app_state(platform::Shell& app) { return app.state().try_get<AppState>(); }

AppState& app_state(platform::Shell& app) {
  auto s = try_app_state(app);
  if (!s) {
    std::fprintf(stderr, "state() called before manage() for %s\n", kAppStateTypeName.data());
    std::abort();
  }
  // The registry keeps the state for the life of the shell.
  return *s;
}

std::optional<std::string> language_hint(AppState& state) {
  auto g = state.front.front_app.lock();
  if (!g) return std::nullopt;
  return (*g)->input_language;
}

bool snooze_active(AppState& state, std::chrono::steady_clock::time_point now) {
  return tray::is_snoozed(state.windows.snooze, now);
}

std::shared_ptr<calendar::Clients> calendars_of(const std::weak_ptr<AppState>& state) {
  const auto st = state.lock();
  // A state that is gone gives newly made clients, not a null pointer.
  return st ? st->calendars.load() : std::make_shared<calendar::Clients>();
}

void publish_settings(AppState& state) {
  // The snapshot is taken under the lock too; otherwise a publisher holding an older copy could
  // reach the hub after a newer one and undo it.
  std::lock_guard<std::mutex> l(state.sync_lock);
  state.settings_hub.settings_changed(settings_snapshot(state));
}

}  // namespace vorbellix::app
