/*
 * Keeps one calendar's cached events in step with its provider. read_calendar picks an incremental
 * or a full read, and both end in apply_changes, which edits the event map against the entry's
 * window. A failed read goes to on_failure and leaves the entry as it was.
 */
#include "calendar/delta.hpp"

#include "core/log.hpp"

namespace vorbellix::calendar::delta {

namespace {

constexpr std::string_view kDeltaTarget = "vorbellix_lib::calendar::delta";

// The key itself, or the key, "_" and a digit: an occurrence of that series.
bool in_series(const std::string& candidate, const std::string& key) {
  if (candidate == key) return true;
  // The size test makes both index reads valid. With key "abc", "abc_2024" belongs to the series
  // but "abc_x" and "abcd" do not.
  return candidate.size() > key.size() + 1 && candidate.starts_with(key) && candidate[key.size()] == '_' &&
         candidate[key.size() + 1] >= '0' && candidate[key.size() + 1] <= '9';
}

}  // namespace

CalendarDelta& insert_empty_delta(std::map<std::string, CalendarDelta>& deltas, const std::string& calendar_id) {
  // An existing entry is returned untouched, with its cursor and events.
  return deltas.try_emplace(calendar_id).first->second;
}

void apply_changes(CalendarDelta& entry, std::vector<Change> changes) {
  for (auto& change : changes) {
    if (auto* up = std::get_if<Upsert>(&change)) {
      // An event moved out of the window must also lose its older cached copy, hence the erase.
      // One that ends exactly at the window's start counts as outside.
      if (up->event.start_ms < entry.window_end_ms && entry.window_start_ms < up->event.end_ms)
        entry.events.insert_or_assign(up->key, std::move(up->event));
      else
        entry.events.erase(up->key);
    } else if (auto* rm = std::get_if<Remove>(&change)) {
      entry.events.erase(rm->key);
    } else if (auto* series = std::get_if<RemoveSeries>(&change)) {
      // Every key of the series sorts at or after the key itself and before the key with "_" + 1.
      auto it = entry.events.lower_bound(series->key);
      // Keys that merely share the prefix can lie between the series' own, so they are stepped
      // over rather than ending the scan.
      while (it != entry.events.end() && it->first.starts_with(series->key)) {
        if (in_series(it->first, series->key)) it = entry.events.erase(it);
        else ++it;
      }
    }
  }
}

void replace_all(CalendarDelta& entry, DeltaRead read, std::int64_t start_ms, std::int64_t end_ms) {
  entry.cursor = std::move(read.cursor);
  entry.events.clear();
  // The window must be set before apply_changes, which filters by it.
  entry.window_start_ms = start_ms;
  entry.window_end_ms = end_ms;
  apply_changes(entry, std::move(read.changes));
}

bool list_due(bool fresh, const std::optional<std::chrono::steady_clock::time_point>& listed_at,
              std::chrono::steady_clock::time_point now) {
  if (fresh || !listed_at) return true;
  if (now < *listed_at) return false;
  return now - *listed_at >= kListAge;
}

void read_calendar(CalendarDelta& entry, bool fresh, std::int64_t now_ms, const CalendarReaders& readers) {
  // A full read reaches 9 days ahead and 8 must remain, so incremental reads serve for up to 24
  // hours, after which the window is moved by a full read.
  if (entry.cursor && !fresh && entry.window_end_ms >= now_ms + kIncrementalHorizonMs) {
    auto r = readers.since(*entry.cursor);
    if (auto* read = std::get_if<DeltaRead>(&r)) {
      apply_changes(entry, std::move(read->changes));
      // Taken only after a successful read; if the read brought no cursor, the next call does a
      // full read.
      entry.cursor = std::move(read->cursor);
      return;
    }
    const auto& err = std::get<DeltaError>(r);
    if (err.kind == DeltaError::Kind::Failed) {
      // Cursor and events stay, so the next call can try the same incremental read again.
      readers.on_failure(err.text);
      return;
    }
    core::log::info(kDeltaTarget, "calendar: a sync token expired; reading the calendar again");
  }
  const std::int64_t start = now_ms - kWindowBackMs;
  const std::int64_t end = now_ms + kWindowAheadMs;
  auto r = readers.window(start, end);
  if (auto* read = std::get_if<DeltaRead>(&r)) {
    replace_all(entry, std::move(*read), start, end);
    return;
  }
  const auto& err = std::get<DeltaError>(r);
  // An expired error made by DeltaError::expired has no text, so the provider's wording stands in.
  readers.on_failure(err.kind == DeltaError::Kind::Expired ? readers.expired_on_full_read : err.text);
}

}  // namespace vorbellix::calendar::delta
