/*
 * Gathers calendar events from the desktop store and the cached Google and Outlook accounts into
 * one list, then takes out hidden calendars and repeated copies of a meeting. The merge is greedy:
 * candidates are visited best copy first, and one is dropped as soon as it matches an event
 * already kept. The visiting order therefore decides which copy survives, and a last sort puts the
 * survivors back in time order.
 */
#include "calendar/window.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>

#include "calendar/clients.hpp"
#include "calendar/desktop.hpp"
#include "text/case.hpp"
#include "text/white_space.hpp"

namespace vorbellix::calendar {

namespace {

constexpr std::int64_t kSameMeetingMs = 60'000;

bool by_start_end(const CalendarEvent& a, const CalendarEvent& b) {
  return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.end_ms < b.end_ms;
}

// What the duplicate test compares, worked out once per event.
struct MergeKey {
  bool blank = false;
  std::string folded_title;  // trimmed and lower-cased
  std::optional<std::string> code;
};

MergeKey merge_key(const CalendarEvent& e, const LinkRules& rules) {
  MergeKey k;
  const auto trimmed = text::trim(e.title);
  k.blank = trimmed.empty();
  if (!k.blank) k.folded_title = text::lowercase_full_mapping(trimmed);
  if (e.conference_url && rules.meeting_code) k.code = rules.meeting_code(*e.conference_url);
  return k;
}

// Blank titles are judged by time before codes are looked at: a titled 10:00:00 to 11:00:00 event
// and an untitled 10:00:30 to 11:00:30 one match even if their codes differ. Otherwise two known
// codes decide alone, so equal titles with different codes stay apart. Equal titles are the last
// resort, and there the end times do not count.
bool duplicates(const CalendarEvent& kept, const MergeKey& kk, const CalendarEvent& c, const MergeKey& ck) {
  if (std::llabs(kept.start_ms - c.start_ms) > kSameMeetingMs) return false;
  if ((kk.blank || ck.blank) && std::llabs(kept.end_ms - c.end_ms) <= kSameMeetingMs) return true;
  if (kk.code && ck.code) return *kk.code == *ck.code;
  return !kk.folded_title.empty() && kk.folded_title == ck.folded_title;
}

}  // namespace

std::vector<CalendarEvent> merge_events(std::vector<CalendarEvent> events, const std::vector<std::string>& hidden,
                                        const LinkRules& rules) {
  if (!hidden.empty()) {
    const std::unordered_set<std::string> hidden_ids(hidden.begin(), hidden.end());
    std::erase_if(events, [&](const CalendarEvent& e) { return hidden_ids.contains(e.calendar_id); });
  }
  std::vector<CalendarEvent*> order;
  order.reserve(events.size());
  std::vector<bool> blank(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    order.push_back(&events[i]);
    blank[i] = text::is_blank(events[i].title);
  }
  // False sorts before true, so titled events come first, then those not from "macos", then
  // earlier starts. A titled remote copy is thus kept over the desktop's copy of the same meeting.
  const auto rank = [&](const CalendarEvent* e) {
    // The index is the pointer's offset into events, so that vector must not be resized or
    // reordered from here until the merge is done.
    const std::size_t i = static_cast<std::size_t>(e - events.data());
    return std::tuple{blank[i], e->source == "macos", e->start_ms};
  };
  std::ranges::stable_sort(order, [&](const CalendarEvent* a, const CalendarEvent* b) { return rank(a) < rank(b); });

  // Kept events by start, so each candidate meets only those within a minute of it.
  std::multimap<std::int64_t, std::pair<const CalendarEvent*, MergeKey>> kept_by_start;
  std::vector<CalendarEvent> kept;
  kept.reserve(events.size());
  for (CalendarEvent* c : order) {
    MergeKey ck = merge_key(*c, rules);
    // Both bounds are clamped, since a minute taken off or added near the ends of the 64-bit range
    // would overflow.
    const std::int64_t lo = c->start_ms < INT64_MIN + kSameMeetingMs ? INT64_MIN : c->start_ms - kSameMeetingMs;
    const std::int64_t hi = c->start_ms > INT64_MAX - kSameMeetingMs ? INT64_MAX : c->start_ms + kSameMeetingMs;
    bool dropped = false;
    for (auto it = kept_by_start.lower_bound(lo); it != kept_by_start.end() && it->first <= hi; ++it) {
      if (duplicates(*it->second.first, it->second.second, *c, ck)) {
        dropped = true;
        break;
      }
    }
    if (dropped) continue;
    kept_by_start.emplace(c->start_ms, std::pair{c, std::move(ck)});
    kept.push_back(*c);
  }
  std::ranges::stable_sort(kept, by_start_end);
  return kept;
}

std::vector<CalendarEvent> events_in_window(Clients& clients, const settings::Notetaker& notetaker,
                                            std::int64_t from_ms, std::int64_t to_ms) {
  std::vector<CalendarEvent> all;
  if (notetaker.calendar && from_ms < to_ms && clients.desktop.store()->status() == AccessState::Granted) {
    clients.desktop.with_event_store([&](CalendarStore& store) {
      for (const auto& e : store.events(from_ms, to_ms)) all.push_back(event_from_system(e, clients.link_rules));
    });
    // The order given here matters later: the merge sorts stably, so among events of equal rank
    // the one gathered first wins, which for desktop events is the one that ends sooner.
    std::ranges::stable_sort(all, by_start_end);
  }
  delta::copy_events(clients.google.accounts, notetaker.google_calendars, from_ms, to_ms, all);
  delta::copy_events(clients.outlook.accounts, notetaker.outlook_calendars, from_ms, to_ms, all);
  return merge_events(std::move(all), notetaker.hidden_calendars, clients.link_rules);
}

}  // namespace vorbellix::calendar
