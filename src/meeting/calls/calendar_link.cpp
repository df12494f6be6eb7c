// The calendar event of a running meeting's call: one search, one write.

#include <thread>

#include "calendar/clients.hpp"
#include "calendar/window.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "db/query.hpp"
#include "meeting/calls/in_call.hpp"
#include "meeting/session/active_ui.hpp"
#include "meeting/session/events.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/queries.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::calls::watch {

namespace {

namespace mp = ::vorbellix::meeting::calls;
inline constexpr std::string_view kLinkLog = "vorbellix_lib::meeting::watch";
// Ten minutes in milliseconds. It is both how early a call may be joined before the event's start
// and the least time after that start for which an event stays a candidate.
inline constexpr std::int64_t kCloseMs = 600'000;

// A link that can't be parsed, or that belongs to no known platform, counts as no link. An event
// linked to another known platform therefore never passes as unlinked.
bool has_no_meeting_link(const calendar::CalendarEvent& e) {
  if (!e.conference_url) return true;
  auto link = mp::parse_meeting_link(*e.conference_url);
  return !link || !mp::platform_for_link(*link);
}

}  // namespace

// Narrows in three steps: same meeting code, same platform, then no usable link. A step with
// exactly one hit decides, one with several gives nothing rather than a guess, and only an empty
// step passes on to the next.
std::optional<calendar::CalendarEvent> event_for_call(std::span<const calendar::CalendarEvent> events, std::int64_t now_ms,
                                                      std::optional<std::string_view> code, calls::CallPlatform platform) {
  std::vector<calendar::CalendarEvent> candidates;
  for (const auto& e : events) {
    if (e.all_day || e.self_status == "declined") continue;
    if (e.start_ms - kCloseMs > now_ms) continue;
    // The later of the two ends counts: a five-minute event at 10:00 is a candidate from 09:50 to
    // 10:10, an hour-long one from 09:50 to 11:00.
    if (std::max(e.end_ms, e.start_ms + kCloseMs) < now_ms) continue;
    candidates.push_back(e);
  }
  if (code) {
    // These pointers lead into `candidates`, which must not grow from here on; the returned event
    // is a copy.
    std::vector<const calendar::CalendarEvent*> same;
    for (const auto& e : candidates)
      if (e.conference_url && mp::meeting_code(*e.conference_url) == std::optional<std::string>(std::string(*code))) same.push_back(&e);
    if (same.size() == 1) return *same.front();
    if (same.size() > 1) return std::nullopt;
  }
  std::vector<const calendar::CalendarEvent*> on_platform;
  std::size_t position = 0;
  while (const auto* e = mp::event_for_platform(candidates, position, platform, code)) on_platform.push_back(e);
  if (on_platform.size() == 1) return *on_platform.front();
  if (on_platform.size() > 1) return std::nullopt;
  std::vector<const calendar::CalendarEvent*> unlinked;
  for (const auto& e : candidates)
    if (has_no_meeting_link(e)) unlinked.push_back(&e);
  if (unlinked.size() == 1) return *unlinked.front();
  return std::nullopt;
}

// Reads the calendars before taking the database lock, writes under it, and renames and notifies
// once it is released.
void link_calendar_event(vorbellix::platform::Shell& app, MeetingState& meetings, CalendarLinkInput input) {
  const std::int64_t now = input.now_ms ? input.now_ms() : meetings.clock->now_ms();
  // From three hours back to eleven minutes ahead, a minute more than the ten that event_for_call
  // allows before a start.
  const auto events =
      input.events ? input.events(input.notetaker, now - 10'800'000, now + 660'000)
                   : calendar::events_in_window(*session::services(meetings)->effects->calendars(), input.notetaker,
                                                now - 10'800'000, now + 660'000);
  auto chosen = event_for_call(events, now, input.code ? std::optional<std::string_view>(*input.code) : std::nullopt, input.platform);
  if (!chosen) {
    core::log::info(kLinkLog, "meeting {}: no calendar meeting matches the call", input.meeting_id);
    return;
  }
  // Declared outside the locked block so that the title outlives the guard.
  std::optional<std::string> new_title;
  {
    auto guard = store::db(meetings.db);
    if (!guard) return;
    store::MeetingDb& mdb = *guard->get();
    auto meeting = store::read_meeting(mdb, input.meeting_id);
    if (!meeting) return;
    // Stays an empty list if the invitees can't be serialised; the event is tied all the same.
    std::string attendees = "[]";
    try {
      attendees = core::json::Json(chosen->attendees).dump();
    } catch (...) {
    }
    // The NULL condition lets the first tie win. For a meeting already tied no row changes, and
    // the title, sync and page are left alone.
    auto changed = db::execute(mdb.conn,
                               "UPDATE meetings SET calendar_event_id = ?2, attendees = ?3 WHERE id = ?1 AND calendar_event_id IS NULL",
                               {input.meeting_id, chosen->id, attendees});
    if (!changed) {
      core::log::warn(kLinkLog, "meeting {}: not tied to its calendar meeting: {}", input.meeting_id, changed.error().message());
      return;
    }
    if (*changed == 0) return;
    if (mdb.sync) store::queue_meeting_change(mdb, input.meeting_id);
    const std::string stored(vorbellix::text::trim(meeting->title));
    const std::string call_title(vorbellix::text::trim(input.title.value_or("")));
    // A stored title survives only if it is not blank and differs from the call's own: "Budget"
    // stays, while a title just taken over from the call gives way to the event's.
    const bool keeps = !stored.empty() && stored != call_title;
    const std::string event_title(vorbellix::text::trim(chosen->title));
    if (!keeps && !event_title.empty() && session::set_meeting_title(mdb, input.meeting_id, event_title)) new_title = event_title;
  }
  if (new_title) session::rename_running_meeting(app, meetings, input.meeting_id, *new_title);
  core::log::info(kLinkLog, "meeting {}: tied to its calendar meeting ({}, {} invitees)", input.meeting_id, chosen->source,
                  chosen->attendees.size());
  session::emit_meeting(app, meetings, input.meeting_id);
}

}  // namespace vorbellix::meeting::calls::watch

namespace vorbellix::meeting::calls {

void spawn_calendar_link(vorbellix::platform::Shell& app, MeetingState& meetings, const detect::CallWatch& calls,
                         const settings::Settings& settings, const std::string& meeting_id, bool system_calendar_granted) {
  auto call = calls.call();
  if (!call) return;
  const settings::Notetaker& n = settings.notetaker;
  // The system calendar needs both the setting and the permission; one Google or Outlook calendar
  // is enough by itself.
  const bool can_answer = (n.calendar && system_calendar_granted) || !n.google_calendars.empty() || !n.outlook_calendars.empty();
  if (!can_answer) return;
  // The input holds its own copies, so the task doesn't depend on `settings` or `calls`. The two
  // empty members select the real clock and calendars.
  calls::watch::CalendarLinkInput input{n, meeting_id, call->meeting_code, call->title, call->platform, {}, {}};
  // Captured as plain pointers: the shell and the meeting state must outlive the task.
  vorbellix::platform::Shell* shell = &app;
  MeetingState* m = &meetings;
  calls::detect::spawn_named_task("meeting-calendar-link", [shell, m, input = std::move(input)]() mutable {
    calls::watch::link_calendar_event(*shell, *m, std::move(input));
  });
}

}  // namespace vorbellix::meeting::calls
