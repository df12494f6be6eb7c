/*
 * Converts the desktop store's calendars and event occurrences into the shared calendar records.
 * event_from_system does the main work: it derives the identifiers from the start time and the
 * best available key, looks for a meeting link, copies the calendar's details, then fills in the
 * people and the account's own answer. Identifiers made here carry the "macos:" prefix, except the
 * event id, which is the key and the start.
 */
#include "calendar/desktop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "calendar/fields.hpp"
#include "core/ascii.hpp"
#include "text/case.hpp"
#include "text/white_space.hpp"

namespace vorbellix::calendar {

namespace {

std::int64_t seconds_to_ms(double s) {
  const double ms = std::round(s * 1000.0);  // halves away from zero
  // The negated tests also catch NaN, which ends up as INT64_MIN. Both limits lie just inside the
  // 64-bit range, because casting a double beyond it is undefined.
  if (!(ms >= -9.2e18)) return INT64_MIN;
  if (!(ms <= 9.2e18)) return INT64_MAX;
  return static_cast<std::int64_t>(ms);
}

int color_byte(double c) {
  if (!(c >= 0)) c = 0;  // NaN too
  if (c > 1) c = 1;
  // Rounds to the nearest byte: 0.5 gives 127.5, plus 0.5 is 128, written as "80".
  return std::min(255, static_cast<int>(std::floor(c * 255.0 + 0.5)));
}

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

Attendee attendee_from_participant(const platform::SystemParticipant& p) {
  return Attendee{p.name, p.url, p.is_current_user, p.status};
}

std::string source_title(const platform::SystemCalendarInfo& calendar) { return calendar.source_title.value_or(""); }

std::optional<std::string> calendar_color_hex(const platform::SystemCalendarInfo& calendar) {
  if (!calendar.color) return std::nullopt;
  const auto& c = *calendar.color;
  return fmt::format("#{:02x}{:02x}{:02x}", color_byte(c.red), color_byte(c.green), color_byte(c.blue));
}

CalendarSource source_from_system(const platform::SystemCalendarInfo& calendar) {
  return CalendarSource{"macos:" + calendar.id, calendar.title, "macos", source_title(calendar),
                        calendar_color_hex(calendar), false};
}

namespace {

// The organizer and the attendees besides the account, each once by its address: names (else mail
// addresses), then the mail addresses in lower case.
void add_system_attendees(CalendarEvent& out, const platform::SystemEvent& e) {
  std::vector<Attendee> people;
  // The organizer goes first, so when also listed as an attendee it is the organizer's entry that
  // supplies the name.
  if (e.organizer) people.push_back(attendee_from_participant(*e.organizer));
  for (const auto& a : e.attendees) people.push_back(attendee_from_participant(a));

  std::vector<std::string> seen_urls;
  for (const auto& p : people) {
    if (p.is_current_user) continue;
    const std::string url = core::ascii::lower(p.url);
    // People with an empty address all compare equal here, so only the first of them is listed.
    if (std::ranges::find(seen_urls, url) != seen_urls.end()) continue;
    seen_urls.push_back(url);
    // Someone with neither a usable name nor a mailto address adds nothing.
    if (p.name && !text::is_blank(*p.name)) out.attendees.emplace_back(text::trim(*p.name));
    else if (auto mail = fields::email_from_mailto(p.url)) out.attendees.push_back(std::move(*mail));
  }
  // A separate pass with its own duplicate check, so the names and the mail addresses need not
  // match in length or position.
  for (const auto& p : people) {
    if (p.is_current_user) continue;
    auto mail = fields::email_from_mailto(p.url);
    if (!mail) continue;
    std::string lower = text::lowercase_full_mapping(*mail);
    if (std::ranges::find(out.attendee_emails, lower) == out.attendee_emails.end())
      out.attendee_emails.push_back(std::move(lower));
  }
}

// The account's own answer; the organizer's is an acceptance.
void set_system_self_status(CalendarEvent& out, const platform::SystemEvent& e) {
  for (const auto& a : e.attendees) {
    if (!a.is_current_user) continue;
    switch (a.status) {
      case 1: out.self_status = "pending"; break;
      case 2: out.self_status = "accepted"; break;
      case 3: out.self_status = "declined"; break;
      case 4: out.self_status = "tentative"; break;
      // An unlisted status leaves the answer unset, so the organizer rule below can still apply.
      // Only the first attendee marked as the current user is looked at.
      default: break;
    }
    break;
  }
  if (!out.self_status && e.organizer && e.organizer->is_current_user) out.self_status = "accepted";
}

}  // namespace

CalendarEvent event_from_system(const platform::SystemEvent& e, const LinkRules& rules) {
  CalendarEvent out;
  out.start_ms = seconds_to_ms(e.start_s);
  out.end_ms = seconds_to_ms(e.end_s);
  // An empty identifier counts as missing. The item id is the last resort and is taken even when
  // empty.
  const std::string key = present(e.external_id) ? *e.external_id : present(e.event_id) ? *e.event_id : e.item_id;
  // The start tells apart occurrences that share a key: key "A1" starting at 2.5 s gives
  // "A1@2500", while its series key stays "macos:A1".
  out.id = fmt::format("{}@{}", key, out.start_ms);
  out.series_key = "macos:" + key;
  out.title = e.title;
  out.all_day = e.all_day;
  out.recurring = e.has_recurrence_rules;
  if (e.location && !text::is_blank(*e.location)) out.location = e.location;
  // The order sets the priority: a link in the event's URL wins over one in the location, and that
  // over one in the notes.
  for (const auto* text : {&e.url, &e.location, &e.notes}) {
    if (!*text) continue;
    if (auto link = fields::conference_url(**text, rules)) {
      out.conference_url = std::move(link);
      break;
    }
  }
  if (e.calendar) {
    out.calendar = e.calendar->title;
    out.account = source_title(*e.calendar);
    out.calendar_id = "macos:" + e.calendar->id;
    out.color = calendar_color_hex(*e.calendar);
  }
  out.source = "macos";
  add_system_attendees(out, e);
  set_system_self_status(out, e);
  return out;
}

}  // namespace vorbellix::calendar
