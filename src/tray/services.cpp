/*
 * Supplies the tray with its services and keeps them in the shell's registry as one shared
 * TrayState. install_services has to run before anything asks for that state: the first request
 * without one registers inert services, and a later installation is then ignored. account_view
 * reduces the account runtime's state to the few values the menu shows.
 */
#include "tray/services.hpp"

#include <mutex>
#include <shared_mutex>

#include "account/runtime.hpp"
#include "account/session.hpp"
#include "platform/shell.hpp"

namespace vorbellix::tray {

AccountView account_view(account::Runtime& rt) {
  AccountView view;
  view.enabled = account::accounts_enabled(rt);
  // Held until the return, so the status, address and name copied below all come from the same
  // state.
  std::shared_lock<std::shared_mutex> l(rt.state.m);
  const auto& s = rt.state.value;
  switch (s.status) {
    case account::AccountState::Status::SignedOut: view.status = AccountView::Status::SignedOut; break;
    case account::AccountState::Status::SigningIn: view.status = AccountView::Status::SigningIn; break;
    case account::AccountState::Status::SignedIn:
      // A signed-in state without its user shows as signed out: there is nobody to name.
      if (!s.user) break;
      view.status = AccountView::Status::SignedIn;
      view.email = s.user->email;
      view.name = s.user->name;
      break;
  }
  return view;
}

Services inert_services() {
  Services s;
  s.settings = [] { return settings::default_settings(); };
  s.account = [] { return AccountView{}; };
  s.profiles = [] { return account::profiles::ProfilesView{}; };
  // A real guarded value even here, since the menu build and the snooze actions dereference this
  // pointer without a check.
  s.snooze = std::make_shared<core::Guarded<SnoozeState>>("snooze");
  s.meeting_running = [] { return false; };
  s.show_main_window = [](platform::Shell& app) { platform::show_main_window(app); };
  s.refresh_bar = [](platform::Shell&, pipeline::BarLook) {};
  s.hide_bar = [](platform::Shell& app) {
    if (app.has_window("hud")) (void)app.hide("hud");
  };
  s.start_meeting = [](platform::Shell&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("meeting notes are not available in this build yet"));
  };
  s.stop_meeting = [] {};
  s.open_notetaker = [](platform::Shell&, std::optional<std::string>) {};
  s.start_adding_account = [](platform::Shell&) -> AddingResult {
    return std::unexpected(account::profiles::ProfileError{account::profiles::ProfileError::Code::Disabled, {}});
  };
  s.switch_profile = [](platform::Shell&, const std::string& id) -> ProfileResult {
    return std::unexpected(account::profiles::ProfileError{account::profiles::ProfileError::Code::NotFound, id});
  };
  // Runs the task inside the call, on the caller's thread, so its effects are there when `spawn`
  // returns.
  s.spawn = [](std::function<void()> fn) { fn(); };
  // Drops the body, so no timer ends a snooze here; a passed deadline is noticed when is_snoozed
  // is next asked.
  s.start_thread = [](TimerBody) {};
  return s;
}

bool install_services(platform::Shell& app, Services services) {
  return app.state().manage<TrayState>(std::make_shared<TrayState>(std::move(services)));
}

std::shared_ptr<TrayState> shared_tray_state(platform::Shell& app) {
  if (auto s = app.state().try_get<TrayState>()) return s;
  (void)install_services(app, inert_services());
  // Reads the registry again instead of using the object just made: if another caller registered
  // first, this one was refused and the stored state is the one to share.
  return app.state().try_get<TrayState>();
}

TrayState& tray_state(platform::Shell& app) {
  // The registry keeps the state for the life of the shell.
  return *shared_tray_state(app);
}

}  // namespace vorbellix::tray
