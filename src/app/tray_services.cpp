/*
 * Connects the tray menu to the application by filling a table of callbacks that read the state,
 * control meetings and accounts, and start background work. Most callbacks lock a weak pointer to
 * the state when called and fall back to a default, an error or nothing once it is gone. The table
 * is installed once a state is registered.
 */
#include "app/internal/tray_services.hpp"

#include <system_error>

#include "account/commands.hpp"
#include "account/profile_switch.hpp"
#include "account/runtime.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/threads.hpp"
#include "core/try.hpp"
#include "meeting/commands/notetaker.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/start.hpp"
#include "pipeline/bar.hpp"

namespace vorbellix::app {

tray::Services tray_services(platform::Shell& app, const std::shared_ptr<AppState>& state) {
  (void)app;
  std::weak_ptr<AppState> weak = state;
  // Starting from the inert set leaves any service not assigned below with its inert version.
  tray::Services s = tray::inert_services();
  s.settings = [weak] {
    const auto st = weak.lock();
    return st ? settings_snapshot(*st) : settings::default_settings();
  };
  s.account = [weak] {
    const auto st = weak.lock();
    // The loaded pointer lives until the end of the expression, so the runtime stays alive for the
    // call even if another replaces it meanwhile.
    return st ? tray::account_view(*st->account.load()) : tray::AccountView{};
  };
  s.profiles = [weak] {
    const auto st = weak.lock();
    return st ? account::profiles::list_profiles(*st->account.load()) : account::profiles::ProfilesView{};
  };
  // Points at the snooze member but shares ownership of the whole state, so the member stays valid
  // for as long as the tray holds this pointer.
  s.snooze = std::shared_ptr<core::Guarded<tray::SnoozeState>>(state, &state->windows.snooze);
  s.clock = state->clock;
  s.meeting_running = [weak] {
    const auto st = weak.lock();
    if (!st) return false;
    auto g = st->meetings.session.lock();
    // A lock that cannot be taken counts as no meeting running, as does a state that is gone.
    return g && (*g)->running != nullptr;
  };
  s.refresh_bar = [](platform::Shell& a, pipeline::BarLook look) { pipeline::refresh_bar(a, look); };
  s.hide_bar = [](platform::Shell& a) { pipeline::hide_bar(a); };
  s.start_meeting = [weak](platform::Shell& a) -> std::expected<std::string, std::string> {
    const auto st = weak.lock();
    if (!st) return std::unexpected(std::string("the application is closing"));
    return VX_TRY(meeting::session::start_meeting(a, st->meetings, meeting::session::StartRequest{})).id;
  };
  s.stop_meeting = [weak] {
    const auto st = weak.lock();
    // The result is dropped: the tray gets no word on whether a meeting was stopped.
    if (st) (void)meeting::session::stop_active_meeting(st->meetings, meeting::session::StopReason::User);
  };
  s.open_notetaker = [](platform::Shell& a, std::optional<std::string> id) { meeting::commands::open_notetaker(a, id); };
  s.start_adding_account = [](platform::Shell& a) {
    // app_state aborts without a registered state, so this service and the next rely on
    // registration. The local pointer keeps the runtime alive through the call.
    const auto account = app_state(a).account.load();
    return account::start_adding_account(*account, a);
  };
  s.switch_profile = [](platform::Shell& a, const std::string& id) -> tray::ProfileResult {
    const auto account = app_state(a).account.load();
    return account::profiles::switch_profile(*account, a, id);
  };
  s.spawn = [](std::function<void()> fn) { core::Runtime::global().spawn(std::move(fn)); };
  s.start_thread = [weak](tray::TimerBody body) {
    const auto st = weak.lock();
    if (!st) return;
    try {
      // Run on the state's workers, so the timer is joined with them. The body gets a sleep bound
      // to the worker's stop token and needs no knowledge of the token itself.
      st->workers.start("menu-timer", [body = std::move(body)](std::stop_token stop) {
        body([stop](std::chrono::milliseconds d) { return core::threads::sleep_for(stop, d); });
      });
    } catch (const std::system_error& e) {
      // Thread creation can fail when the system is short of resources; the menu then goes on
      // without this timer.
      core::log::error("vorbellix_lib::tray", "could not start a menu timer: {}", e.what());
    }
  };
  return s;
}

void install_tray_services(platform::Shell& app) {
  // Without a registered state nothing is installed, so manage_state has to come first.
  const auto state = try_app_state(app);
  if (!state) return;
  (void)tray::install_services(app, tray_services(app, state));
}

}  // namespace vorbellix::app
