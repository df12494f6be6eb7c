/*
 * Tells the front end about meetings that are about to begin, once per event id. remind() asks for
 * calendar access if it was never decided, then alternates a sleep with a pass, so the first pass
 * comes after the first sleep. Each pass reads the settings and the access state afresh, which
 * lets a change take effect without a restart. Only the reminded ids and the last logged line live
 * on from pass to pass.
 */
#include "meeting/calls/watch.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace vorbellix::meeting::calls::watch {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::meeting::watch";
constexpr std::int64_t kLookBackMs = 900'000;
constexpr std::int64_t kLookAheadSlackMs = 60'000;
// A meeting that started this long ago or longer gets no reminder.
constexpr std::int64_t kStartedTooLongAgoMs = -119'999;

}  // namespace

std::string state_line(const settings::Notetaker& n, std::string_view access) {
  const std::string lead = n.remind_seconds ? fmt::format("{} s before", *n.remind_seconds) : std::string("off");
  return fmt::format("{}; desktop calendar {} ({}); {} Google calendar(s)", lead, n.calendar ? "on" : "off", access,
                     n.google_calendars.size());
}

void Reminders::start() {
  const auto settings = svc_.settings();
  if (!settings.notetaker.calendar || svc_.access() != "NotDetermined") return;
  core::log::info(kTarget, "calendar access not determined: asking");
  const auto answer = svc_.request_access();
  if (answer) core::log::info(kTarget, "calendar access {}", *answer ? "granted" : "refused");
  else core::log::warn(kTarget, "calendar access request failed: {}", answer.error());
}

void Reminders::pass() {
  const auto settings = svc_.settings();
  const auto& n = settings.notetaker;
  const std::string access = svc_.access();
  auto line = state_line(n, access);
  if (line != last_line_) {
    core::log::info(kTarget, "reminders: {}", line);
    last_line_ = std::move(line);
  }
  if (!n.remind_seconds) return;
  const bool desktop = n.calendar && access == "Granted";
  if (!desktop && n.google_calendars.empty() && n.outlook_calendars.empty()) return;
  // Returns before any id is marked, so an event passed over during a recording can still be
  // reminded later if it is in range then.
  if (svc_.meeting_running()) return;
  const std::int64_t lead_s = *n.remind_seconds;
  const std::int64_t now = svc_.now_ms();
  for (const auto& event : svc_.events(n, now - kLookBackMs, now + lead_s * 1000 + kLookAheadSlackMs)) {
    if (event.all_day) continue;
    const std::int64_t ms = event.start_ms - now;
    // The division truncates toward zero: with a lead of 60 s, an event 60,999 ms away gives 60
    // and passes, while one 61,000 ms away waits for a later pass.
    const std::int64_t s = ms / 1000;
    if (ms < kStartedTooLongAgoMs || s > lead_s || event.self_status == "declined") continue;
    // Marked only after the filters above; marking earlier would silence events that are still too
    // far off.
    if (!reminded_.insert(event.id).second) continue;
    core::log::info(kTarget, "reminder: a meeting starts in {} s ({})", s, event.joinable ? "joinable" : "no link");
    core::json::OrderedJson payload = core::json::OrderedJson::object();
    payload["event"] = event.json;
    payload["starts_in_s"] = s;
    svc_.send_reminder(payload);
    svc_.open_card();
  }
}

void remind(ReminderServices services) {
  Reminders reminders(services);
  reminders.start();
  while (services.sleep(kPassSpacing)) reminders.pass();
}

void reminder_thread_main(ReminderServices services) { remind(std::move(services)); }

}  // namespace vorbellix::meeting::calls::watch
