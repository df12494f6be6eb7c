#pragma once
// The calendar commands of the web front end: the coming events with their projects, every
// calendar of every source with its hidden flag and the remote accounts' failures, and hiding one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calendar/clients.hpp"
#include "calendar/event.hpp"
#include "core/json_fwd.hpp"
#include "core/time_zone.hpp"
#include "meeting/store/session_db.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting::commands {

inline constexpr std::int64_t kDefaultHours = 48;

// Today's midnight in the zone, or `now_ms` when that local time is not one single instant (a
// daylight-saving gap or overlap).
std::int64_t window_start_ms(std::int64_t now_ms, const core::TimeZone& zone);

// Sets each event's project from the meetings database; the first failure stops the lookups (the
// rest keep none) and is logged.
void attach_projects(store::MeetingDbCell& db, std::vector<calendar::CalendarEvent>& events);

// The `calendar_events` answer: the events from today's midnight in the clients' zone to now + hours.
std::string calendar_events_json(calendar::Clients& clients, store::MeetingDbCell& db,
                                 const settings::Notetaker& notetaker, std::optional<std::uint32_t> hours,
                                 std::int64_t now_ms);

struct SourcesServices {
  // One refresh of every remote account with the lists read again.
  std::function<void(const settings::Settings&)> refresh_fresh;
  // Whether an own Google client secret is stored.
  std::function<bool()> secret_known;
  bool builtin_client = false;
  bool outlook_client = false;
};
// The `calendar_sources` answer: {"calendars", "errors", "secret_known", "builtin_client",
// "outlook_client"}.
core::json::OrderedJson calendar_sources_json(calendar::Clients& clients, const settings::Settings& settings,
                                              bool fresh, const SourcesServices& svc);

// The hidden list after showing or hiding the id: every copy removed, appended at the end when hidden.
std::vector<std::string> hidden_after(std::vector<std::string> hidden, const std::string& id, bool hide);

}  // namespace vorbellix::meeting::commands
