/*
 * Supplies the reminder watcher with its callbacks for settings, calendar access and events,
 * meeting state, card, clock and sleep. The callbacks hold the application state weakly and the
 * shell through a reference they lock on use, so they can outlast both and then fall back to
 * defaults or do nothing. Events found in a time window pass through reminder_event before the
 * watcher sees them.
 */
#include "app/internal/reminders.hpp"

#include <future>

#include "app/state.hpp"
#include "calendar/clients.hpp"
#include "calendar/window.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/threads.hpp"
#include "pipeline/bar.hpp"

namespace vorbellix::app {

// An event counts as joinable when it has a conference link. The complete event travels along as
// JSON beside the fields picked out here.
meeting::calls::watch::ReminderEvent reminder_event(const calendar::CalendarEvent& e) {
  return meeting::calls::watch::ReminderEvent{
      .id = e.id,
      .start_ms = e.start_ms,
      .all_day = e.all_day,
      .self_status = e.self_status,
      .joinable = e.conference_url.has_value(),
      .json = calendar::event_json(e),
  };
}

meeting::calls::watch::ReminderServices reminder_services(platform::Shell& app, std::stop_token stop) {
  std::weak_ptr<AppState> weak = try_app_state(app);
  const platform::ShellRef shell = app.ref();
  meeting::calls::watch::ReminderServices s;
  s.settings = [weak] {
    const auto st = weak.lock();
    return st ? settings_snapshot(*st) : settings::default_settings();
  };
  s.access = [weak] { return std::string(calendar::access_state_text(calendars_of(weak)->desktop.store()->status())); };
  // The request runs on the global runtime while the caller blocks until the answer is there. The
  // promise is shared because the spawned closure must be copyable and a promise is not.
  s.request_access = [weak]() -> std::expected<bool, std::string> {
    auto store = calendars_of(weak)->desktop.store();
    auto done = std::make_shared<std::promise<std::expected<bool, std::string>>>();
    auto answer = done->get_future();
    core::Runtime::global().spawn([store, done] { done->set_value(calendar::request_access(*store)); });
    return answer.get();
  };
  s.events = [weak](const settings::Notetaker& n, std::int64_t from, std::int64_t to) {
    std::vector<meeting::calls::watch::ReminderEvent> out;
    for (const auto& e : calendar::events_in_window(*calendars_of(weak), n, from, to)) out.push_back(reminder_event(e));
    return out;
  };
  // A missing state or a lock that can't be taken counts as no running meeting. The pointer is
  // only compared while the guard is held.
  s.meeting_running = [weak] {
    const auto st = weak.lock();
    if (!st) return false;
    auto g = st->meetings.session.lock();
    return g && (*g)->running != nullptr;
  };
  s.send_reminder = [shell](const core::json::OrderedJson& payload) {
    if (const auto use = shell.lock()) use->emit("meeting://reminder", payload);
  };
  // Needs both the shell and the state; if either is gone the card flag stays untouched.
  s.open_card = [shell, weak] {
    const auto use = shell.lock();
    const auto st = weak.lock();
    if (!use || !st) return;
    st->bar.card_open.store(true, std::memory_order_release);
    pipeline::refresh_bar(*use, pipeline::BarLook::Card);
  };
  // Uses the application's own clock while the state lives, and the system clock after that.
  s.now_ms = [weak] {
    const auto st = weak.lock();
    return st ? st->clock->now_ms() : core::SystemClock{}.now_ms();
  };
  s.sleep = [stop](std::chrono::milliseconds d) { return core::threads::sleep_for(stop, d); };
  return s;
}

}  // namespace vorbellix::app
