/*
 * Builds the two JSON answers about calendars and works out the hidden list. For events, the
 * bounds of the window are computed first, then the events are read, given their projects and
 * written out. For sources, the optional refresh runs before the account caches are copied,
 * desktop calendars go ahead of the remote ones, and the hidden flag is set last from the
 * settings.
 */
#include "meeting/commands/calendar_commands.hpp"

#include <date/date.h>

#include <algorithm>
#include <chrono>

#include "calendar/desktop.hpp"
#include "calendar/window.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time_zone.hpp"
#include "meeting/commands/commands.hpp"
#include "meeting/session/start.hpp"

namespace vorbellix::meeting::commands {

namespace {

using core::json::OrderedJson;

calendar::ProjectVia via_of(session::ProjectVia via) {
  switch (via) {
    case session::ProjectVia::Occurrence: return calendar::ProjectVia::Occurrence;
    case session::ProjectVia::Series: return calendar::ProjectVia::Series;
    case session::ProjectVia::Note: break;
  }
  return calendar::ProjectVia::Note;
}

template <class Entry>
void copy_sources(calendar::delta::Accounts<Entry>& cache, const std::vector<std::string>& accounts,
                  std::vector<calendar::CalendarSource>& sources, OrderedJson& errors) {
  // An account in the settings that the cache does not hold is left out without an error. One with
  // a last error gives its cached calendars as well as an [account, text] pair.
  auto g = cache.lock();
  if (!g || !**g) return;
  for (const auto& account : accounts) {
    const auto it = (**g)->find(account);
    if (it == (**g)->end()) continue;
    sources.insert(sources.end(), it->second.sources.begin(), it->second.sources.end());
    if (it->second.last_error) errors.push_back(OrderedJson::array({account, *it->second.last_error}));
  }
}

}  // namespace

std::int64_t window_start_ms(std::int64_t now_ms, const core::TimeZone& zone) {
  using namespace std::chrono;
  const sys_time<milliseconds> now{milliseconds(now_ms)};
  const auto day = zone.local_date(now);
  // Midnight is first written as if the zone were UTC; the true instant is this minus the zone's
  // offset. At +2 h that is 22:00 UTC of the day before.
  const sys_seconds as_utc{date::sys_days(day).time_since_epoch()};
  std::vector<seconds> offsets;
  // Samples 30 hours to either side to collect the offsets before and after a clock change near
  // midnight. A candidate counts only if the zone has that same offset at the resulting instant: a
  // gap leaves none, an overlap two.
  for (const auto probe : {as_utc - hours(30), as_utc, as_utc + hours(30)}) {
    const auto o = zone.offset_at(probe);
    if (std::ranges::find(offsets, o) == offsets.end()) offsets.push_back(o);
  }
  std::vector<sys_seconds> instants;
  for (const auto o : offsets)
    if (zone.offset_at(as_utc - o) == o) instants.push_back(as_utc - o);
  if (instants.size() != 1) return now_ms;
  return duration_cast<milliseconds>(instants.front().time_since_epoch()).count();
}

void attach_projects(store::MeetingDbCell& db, std::vector<calendar::CalendarEvent>& events) {
  auto guard = store::db(db);
  if (!guard) {
    core::log::warn(commands::kLogTarget, "calendar: projects not resolved: {}", guard.error());
    return;
  }
  store::MeetingDb& conn = *guard->get();
  for (auto& e : events) {
    // Events handled before a failure keep the projects they were given.
    auto found = session::project_for_calendar_event(conn, e.id, e.series_key);
    if (!found) {
      core::log::warn(commands::kLogTarget, "calendar: projects not resolved: {}", found.error().message());
      return;
    }
    if (!*found) continue;
    e.project_id = (*found)->first;
    e.project_via = via_of((*found)->second);
  }
}

std::string calendar_events_json(calendar::Clients& clients, store::MeetingDbCell& db,
                                 const settings::Notetaker& notetaker, std::optional<std::uint32_t> hours,
                                 std::int64_t now_ms) {
  const std::int64_t from = window_start_ms(now_ms, *clients.zone);
  // Widened to 64 bits before multiplying, since 1,200 hours are already 4,320,000,000 ms. The end
  // counts from now, not from midnight.
  const std::int64_t to = now_ms + static_cast<std::int64_t>(hours.value_or(kDefaultHours)) * 3'600'000;
  auto events = calendar::events_in_window(clients, notetaker, from, to);
  attach_projects(db, events);
  return calendar::write_calendar_events_json(events);
}

OrderedJson calendar_sources_json(calendar::Clients& clients, const settings::Settings& settings, bool fresh,
                                  const SourcesServices& svc) {
  if (fresh && svc.refresh_fresh) svc.refresh_fresh(settings);
  const auto& n = settings.notetaker;
  std::vector<calendar::CalendarSource> remote;
  OrderedJson errors = OrderedJson::array();
  copy_sources(clients.google.accounts, n.google_calendars, remote, errors);
  copy_sources(clients.outlook.accounts, n.outlook_calendars, remote, errors);

  std::vector<calendar::CalendarSource> all;
  // The desktop store is read only when its calendars are on and access is granted; otherwise the
  // remote ones alone are listed.
  if (n.calendar && clients.desktop.store()->status() == calendar::AccessState::Granted) {
    clients.desktop.with_event_store([&](calendar::CalendarStore& s) {
      for (const auto& c : s.calendars())
        if (!c.id.empty()) all.push_back(calendar::source_from_system(c));
    });
  }
  all.insert(all.end(), remote.begin(), remote.end());
  OrderedJson calendars = OrderedJson::array();
  for (auto& c : all) {
    c.hidden = std::ranges::find(n.hidden_calendars, c.id) != n.hidden_calendars.end();
    calendars.push_back(calendar::source_json(c));
  }
  OrderedJson out = OrderedJson::object();
  out["calendars"] = std::move(calendars);
  out["errors"] = std::move(errors);
  // An unset callback counts as no secret.
  out["secret_known"] = svc.secret_known && svc.secret_known();
  out["builtin_client"] = svc.builtin_client;
  out["outlook_client"] = svc.outlook_client;
  return out;
}

std::vector<std::string> hidden_after(std::vector<std::string> hidden, const std::string& id, bool hide) {
  // Erasing first keeps the id from appearing twice: hiding a in [a, b, a] gives [b, a].
  std::erase(hidden, id);
  if (hide) hidden.push_back(id);
  return hidden;
}

}  // namespace vorbellix::meeting::commands
