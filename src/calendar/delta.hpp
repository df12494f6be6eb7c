#pragma once
// The remote calendars' state in memory: per connected account its calendar list, the calendars as
// shown, the last failure and, per calendar, the events inside the window of the last full read
// with the provider's change token. Nothing is written to disk.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "calendar/event.hpp"
#include "core/guarded.hpp"

namespace vorbellix::calendar::delta {

inline constexpr std::chrono::seconds kListAge{1800};
inline constexpr std::int64_t kIncrementalHorizonMs = 691'200'000;  // 8 days
inline constexpr std::int64_t kWindowBackMs = 129'600'000;          // 36 hours
inline constexpr std::int64_t kWindowAheadMs = 777'600'000;         // 9 days

struct CalendarDelta {
  std::optional<std::string> cursor;
  std::map<std::string, CalendarEvent> events;  // by the provider's own event id
  std::int64_t window_start_ms = 0;
  std::int64_t window_end_ms = 0;
  bool operator==(const CalendarDelta&) const = default;
};

struct Upsert {
  std::string key;
  CalendarEvent event;
};
struct Remove {
  std::string key;
};
struct RemoveSeries {
  std::string key;
};
using Change = std::variant<Upsert, Remove, RemoveSeries>;

struct DeltaRead {
  std::vector<Change> changes;
  std::optional<std::string> cursor;
};

struct DeltaError {
  enum class Kind { Expired, Failed };
  Kind kind = Kind::Failed;
  std::string text;
  static DeltaError expired() { return {Kind::Expired, {}}; }
  static DeltaError failed(std::string t) { return {Kind::Failed, std::move(t)}; }
};

using ReadResult = std::variant<DeltaRead, DeltaError>;

// One connected account's state; `Entry` is the provider's calendar record.
template <class Entry>
struct AccountCache {
  std::vector<Entry> calendars;
  std::vector<CalendarSource> sources;
  std::optional<std::string> last_error;
  std::optional<std::chrono::steady_clock::time_point> listed_at;
  std::map<std::string, std::string> event_colors;
  std::map<std::string, CalendarDelta> deltas;
};

template <class Entry>
using AccountMap = std::optional<std::map<std::string, AccountCache<Entry>>>;

// A provider's cache: a poisoned lock counts as nothing cached.
template <class Entry>
using Accounts = core::Guarded<AccountMap<Entry>>;

template <class Entry>
AccountCache<Entry> take_account(Accounts<Entry>& cache, const std::string& account) {
  auto g = cache.lock();
  if (!g || !**g) return {};
  const auto it = (**g)->find(account);
  return it == (**g)->end() ? AccountCache<Entry>{} : it->second;
}

template <class Entry>
void store_account(Accounts<Entry>& cache, const std::string& account, AccountCache<Entry> value) {
  auto g = cache.lock();
  if (!g) return;
  if (!**g) **g = std::map<std::string, AccountCache<Entry>>{};
  (***g)[account] = std::move(value);
}

template <class Entry>
void record_failure(Accounts<Entry>& cache, const std::string& account, std::string text) {
  auto g = cache.lock();
  if (!g) return;
  if (!**g) **g = std::map<std::string, AccountCache<Entry>>{};
  (***g)[account].last_error = std::move(text);
}

// Removes the accounts for which `drop` holds; false when the lock is poisoned.
template <class Entry>
bool remove_accounts(Accounts<Entry>& cache, const std::function<bool(const std::string&)>& drop) {
  auto g = cache.lock();
  if (!g) return false;
  if (!**g) return true;
  std::erase_if(***g, [&](const auto& kv) { return drop(kv.first); });
  return true;
}

// Copies out every cached event of the listed accounts overlapping (from, to), strictly at both ends.
template <class Entry>
void copy_events(Accounts<Entry>& cache, const std::vector<std::string>& accounts, std::int64_t from_ms,
                 std::int64_t to_ms, std::vector<CalendarEvent>& out) {
  auto g = cache.lock();
  if (!g || !**g) return;
  for (const auto& account : accounts) {
    const auto it = (**g)->find(account);
    if (it == (**g)->end()) continue;
    for (const auto& [id, d] : it->second.deltas) {
      (void)id;
      for (const auto& [key, e] : d.events) {
        (void)key;
        if (e.start_ms < to_ms && e.end_ms > from_ms) out.push_back(e);
      }
    }
  }
}

CalendarDelta& insert_empty_delta(std::map<std::string, CalendarDelta>& deltas, const std::string& calendar_id);

template <class Entry>
CalendarDelta& calendar_entry(AccountCache<Entry>& cache, const std::string& calendar_id) {
  return insert_empty_delta(cache.deltas, calendar_id);
}

// After a new calendar list: the cached reads of calendars no longer on it go.
template <class Entry>
void drop_unlisted_deltas(AccountCache<Entry>& cache) {
  std::erase_if(cache.deltas, [&](const auto& kv) {
    return std::ranges::none_of(cache.calendars, [&](const Entry& c) { return c.id == kv.first; });
  });
}

template <class Entry>
void remove_calendar_delta(AccountCache<Entry>& cache, const std::string& calendar_id) {
  cache.deltas.erase(calendar_id);
}

void apply_changes(CalendarDelta& entry, std::vector<Change> changes);
void replace_all(CalendarDelta& entry, DeltaRead read, std::int64_t start_ms, std::int64_t end_ms);

// Whether the calendar list is due: asked fresh, never listed, or listed kListAge or longer ago. A
// clock that reads earlier than `listed_at` makes it not due.
bool list_due(bool fresh, const std::optional<std::chrono::steady_clock::time_point>& listed_at,
              std::chrono::steady_clock::time_point now);

// One calendar's reading inside a provider's refresh: incremental while the cursor may be used,
// else (or after an expired cursor) a full read of the window around now_ms. `on_failure` gets the
// failure text of a read that leaves the entry as it was.
struct CalendarReaders {
  std::function<ReadResult(const std::string& cursor)> since;
  std::function<ReadResult(std::int64_t start_ms, std::int64_t end_ms)> window;
  // A full read that ends Expired: the text it counts as (the provider's wording).
  std::string expired_on_full_read;
  std::function<void(const std::string& text)> on_failure;
};
void read_calendar(CalendarDelta& entry, bool fresh, std::int64_t now_ms, const CalendarReaders& readers);

}  // namespace vorbellix::calendar::delta
