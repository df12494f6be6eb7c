#pragma once
// The one reading of calendar events: every event of every enabled source that overlaps a window.
#include <cstdint>
#include <vector>

#include "calendar/event.hpp"
#include "calendar/fields.hpp"
#include "settings/notetaker.hpp"

namespace vorbellix::calendar {

struct Clients;

// The events overlapping [from_ms, to_ms), in time order: the desktop's calendars read live (when
// switched on and granted), the remote accounts from their caches; hidden calendars left out and
// copies of one meeting from two sources merged. Never fails and never touches the network.
std::vector<CalendarEvent> events_in_window(Clients& clients, const settings::Notetaker& notetaker,
                                            std::int64_t from_ms, std::int64_t to_ms);

// The merge of the events gathered from every source (steps after the gathering), for the readers
// above and their measurements; the rules give the meeting codes that tell copies apart.
std::vector<CalendarEvent> merge_events(std::vector<CalendarEvent> events, const std::vector<std::string>& hidden,
                                        const LinkRules& rules);

}  // namespace vorbellix::calendar
