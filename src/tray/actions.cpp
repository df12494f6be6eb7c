/*
 * Turns clicks on the menu and the icon into work on the tray's Services and the shell.
 * on_menu_event matches the clicked id and acts at once, or passes the work to a task when a
 * meeting start, an account addition or a profile switch is involved. Background work holds a
 * ShellRef and locks it at the moment of use, so it does nothing once the shell is gone. A snooze
 * writes the shared SnoozeState first, then hides the bar, starts a timer if it has a length and
 * rebuilds the menu, which reads that same state.
 */
#include "tray/actions.hpp"

#include "account/device_flow.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "hud/later.hpp"
#include "tray/menu.hpp"

namespace vorbellix::tray {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::tray";
constexpr std::string_view kMeetingTarget = "vorbellix_lib::meeting::commands";

using account::profiles::ProfileError;
using core::json::OrderedJson;

const Services& services_of(platform::Shell& app) { return tray_state(app).services; }

std::chrono::steady_clock::time_point steady_now(const Services& svc) {
  return svc.clock->steady();
}

void show_test_look(platform::Shell& app) {
  const Services& svc = services_of(app);
  svc.refresh_bar(app, pipeline::BarLook::Active);
  const platform::ShellRef shell = app.ref();
  const auto state = shared_tray_state(app);
  // The thread body holds the shared state rather than the `svc` reference, because it can still
  // be running after this handler has returned.
  svc.start_thread([shell, state](const Sleep& sleep) {
    hud::refresh_bar_later(shell, sleep,
                           [state](platform::Shell& a) { state->services.refresh_bar(a, pipeline::BarLook::Plain); });
  });
}

// A task on the runtime that reaches the shell only while it is there.
void spawn_with_shell(platform::Shell& app, std::function<void(platform::Shell&)> body) {
  // The lock is taken when the task runs, not when it is queued, and held until `body` returns. A
  // task that finds no shell drops its body without a trace.
  const platform::ShellRef shell = app.ref();
  services_of(app).spawn([shell, body = std::move(body)] {
    if (const auto use = shell.lock()) body(*use);
  });
}

}  // namespace

OrderedJson refusal_json(const ProfileError& error) {
  OrderedJson payload = OrderedJson::object();
  payload["code"] = error.code_text();
  payload["message"] = error.message();
  return payload;
}

// The window is shown before the event goes out, and callers with more to tell emit their own
// event after this one.
void open_account_page(platform::Shell& app, std::string_view section) {
  services_of(app).show_main_window(app);
  OrderedJson payload = OrderedJson::object();
  payload["section"] = section;
  app.emit("account://open", payload);
}

void refuse_profile_action(platform::Shell& app, const ProfileError& error) {
  open_account_page(app, "account");
  app.emit("profiles://refused", refusal_json(error));
}

void announce_profile_adding(platform::Shell& app) {
  auto started = services_of(app).start_adding_account(app);
  if (!started) {
    refuse_profile_action(app, started.error());
    return;
  }
  open_account_page(app, "account");
  app.emit("profiles://adding", account::device_flow::signing_in_json(*started));
}

// Emits nothing itself on success; a refusal is logged by its code and then shown on the account
// page.
void switch_profile_from_menu(platform::Shell& app, const std::string& profile_id) {
  auto switched = services_of(app).switch_profile(app, profile_id);
  if (switched) return;
  core::log::info(kTarget, "menu: the switch was refused: {}", switched.error().code_text());
  refuse_profile_action(app, switched.error());
}

namespace {

// Runs as a task body. A refused start is only logged; a successful one hands the new meeting's id
// to the notetaker, whereas the menu's "notes_open" passes no id.
void start_meeting_from_menu(platform::Shell& app) {
  const Services& svc = services_of(app);
  auto started = svc.start_meeting(app);
  if (!started) {
    core::log::warn(kMeetingTarget, "meeting could not start from the menu: {}", started.error());
    return;
  }
  svc.open_notetaker(app, *started);
}

}  // namespace

void toggle_meeting_from_menu(platform::Shell& app) {
  const Services& svc = services_of(app);
  if (svc.meeting_running()) {
    svc.stop_meeting();
    return;
  }
  // The microphone may take seconds to open, and the menu's handler runs on the main thread: the
  // start runs on a task, and the meeting shows its recording look itself once it has started.
  spawn_with_shell(app, start_meeting_from_menu);
}

void snooze(platform::Shell& app, std::optional<std::chrono::seconds> length) {
  const Services& svc = services_of(app);
  if (auto g = svc.snooze->lock()) {
    **g = length ? SnoozeState{SnoozeState::Kind::Until, steady_now(svc) + *length}
                 : SnoozeState{SnoozeState::Kind::UntilNextStart, {}};
  }
  // The bar goes at once: the menu's handler runs on the main thread already.
  const platform::ShellRef shell = app.ref();
  const auto state = shared_tray_state(app);
  (void)core::on_main([shell, state] {
    if (const auto use = shell.lock()) state->services.hide_bar(*use);
  });
  // An open-ended snooze gets no timer: it lasts until `wake` or the end of the process, as its
  // state lives in memory.
  if (length) {
    const auto seconds = *length;
    svc.start_thread([shell, seconds](const Sleep& sleep) { snooze_timer_thread(shell, seconds, sleep); });
  }
  refresh_tray(app);
}

// Leaves a running timer alone. When that timer ends it finds the state Off and refreshes the menu
// and the bar once more.
void wake(platform::Shell& app) {
  const Services& svc = services_of(app);
  if (auto g = svc.snooze->lock()) **g = SnoozeState{};
  refresh_tray(app);
  svc.refresh_bar(app, pipeline::BarLook::Plain);
}

void snooze_timer_thread(const platform::ShellRef& shell, std::chrono::seconds length, const Sleep& sleep) {
  std::shared_ptr<TrayState> state;
  {
    // The shell is locked just long enough to fetch the state and is let go before the sleep, so a
    // long snooze does not hold on to it.
    const auto use = shell.lock();
    if (!use) return;
    state = shared_tray_state(*use);
  }
  if (!sleep(length)) return;
  const auto use = shell.lock();
  if (!use) return;
  // Asks the shared state instead of trusting this timer's own length. With 15 minutes chosen at 0
  // s and 60 minutes at 300 s, the first timer wakes at 900 s, finds the deadline at 3900 s and
  // leaves the bar hidden. When the deadline has passed, this call also clears it, so the menu
  // built next offers the snooze items again.
  if (is_snoozed(*state->services.snooze, steady_now(state->services))) return;
  refresh_tray(*use);
  state->services.refresh_bar(*use, pipeline::BarLook::Plain);
}

// The ids must match those given out by the menu build. An id without a branch does nothing, as
// with "account_who", which is a disabled line.
void on_menu_event(platform::Shell& app, const std::string& id) {
  const Services& svc = services_of(app);
  if (id == "settings") svc.show_main_window(app);
  else if (id == "wake") wake(app);
  else if (id == "test_hud") show_test_look(app);
  else if (id == "snooze_15") snooze(app, kSnooze15);
  else if (id == "snooze_60") snooze(app, kSnooze60);
  else if (id == "snooze_open") snooze(app, std::nullopt);
  else if (id == "notes_toggle") toggle_meeting_from_menu(app);
  else if (id == "notes_open") svc.open_notetaker(app, std::nullopt);
  else if (id == "quit") app.request_exit(0);
  else if (id == "account_sign_in" || id == "account_manage") open_account_page(app, "account");
  else if (id == "account_add") spawn_with_shell(app, announce_profile_adding);
  else if (id.starts_with(kSwitchPrefix)) {
    // "account_switch_p1" gives "p1". The task keeps its own copy, since `id` is a reference that
    // may not outlive this call.
    std::string profile_id = id.substr(kSwitchPrefix.size());
    core::log::info(kTarget, "menu: switch to profile {}", profile_id);
    spawn_with_shell(app, [profile_id](platform::Shell& a) { switch_profile_from_menu(a, profile_id); });
  }
}

void on_icon_event(platform::Shell& app, platform::TrayItem::IconEvent event) {
  if (event == platform::TrayItem::IconEvent::DoubleClick) services_of(app).show_main_window(app);
}

}  // namespace vorbellix::tray
