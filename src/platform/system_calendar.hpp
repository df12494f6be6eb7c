#pragma once
// The desktop's own calendar store, as the calendar code reads it: its access state, its
// calendars under their titled sources, and the occurrences of its events in a time window with
// their participants. Linux: Evolution Data Server (libecal); headless: a scripted store.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorbellix::platform {

enum class CalendarAccess { NotDetermined, Restricted, Denied, Granted, WriteOnly };

// The completion of an access request: granted, or not with the store's error text when it gave one.
// The store may call it on any thread, once or never.
using CalendarAccessCompletion = std::function<void(bool granted, std::optional<std::string> error)>;

// A colour as the store keeps it, each component nominally 0 to 1 (values outside are possible).
struct CalendarRgb {
  double red = 0;
  double green = 0;
  double blue = 0;
  bool operator==(const CalendarRgb&) const = default;
};

struct SystemCalendarInfo {
  std::string id;                           // the store's calendar identifier
  std::string title;
  std::optional<std::string> source_title;  // none when the calendar has no source
  std::optional<CalendarRgb> color;         // none when the store has no colour for it
  bool operator==(const SystemCalendarInfo&) const = default;
};

// Participation status numbers: 0 unknown, 1 pending, 2 accepted, 3 declined, 4 tentative,
// 5 delegated, 6 completed, 7 in process.
struct SystemParticipant {
  std::optional<std::string> name;
  std::string url;  // "mailto:..." usually; "" when the store gives none
  bool is_current_user = false;
  long status = 0;
  bool operator==(const SystemParticipant&) const = default;
};

// One occurrence of an event.
struct SystemEvent {
  std::optional<std::string> external_id;  // the key the event carries across stores (iCalendar UID)
  std::optional<std::string> event_id;
  std::string item_id;
  double start_s = 0;  // seconds since the Unix epoch
  double end_s = 0;
  std::string title;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> url;
  std::optional<std::string> notes;
  bool has_recurrence_rules = false;
  std::optional<SystemCalendarInfo> calendar;
  std::optional<SystemParticipant> organizer;
  std::vector<SystemParticipant> attendees;
  bool operator==(const SystemEvent&) const = default;
};

class SystemCalendar {
 public:
  virtual ~SystemCalendar() = default;
  virtual CalendarAccess status() = 0;
  // Asks for full access to events; the store calls (or drops) the completion when it knows.
  virtual void request_full_access(CalendarAccessCompletion done) = 0;
  // Every calendar of the store, in the store's order.
  virtual std::vector<SystemCalendarInfo> calendars() = 0;
  // The occurrences overlapping [from_ms, to_ms), in the store's order.
  virtual std::vector<SystemEvent> events(std::int64_t from_ms, std::int64_t to_ms) = 0;
};

namespace headless {
// A store whose state, calendars and events a test sets; `events` returns the scripted occurrences
// that overlap the window and counts its calls.
class ScriptedCalendar final : public SystemCalendar {
 public:
  CalendarAccess status() override;
  void request_full_access(CalendarAccessCompletion done) override;
  std::vector<SystemCalendarInfo> calendars() override;
  std::vector<SystemEvent> events(std::int64_t from_ms, std::int64_t to_ms) override;

  void set_status(CalendarAccess s);
  void set_calendars(std::vector<SystemCalendarInfo> c);
  void set_events(std::vector<SystemEvent> e);
  // What a request answers (and the status it leaves when granted).
  void answer_requests(bool granted, std::optional<std::string> error = std::nullopt);
  int event_reads() const;

 private:
  mutable std::mutex m_;
  CalendarAccess status_ = CalendarAccess::NotDetermined;
  std::vector<SystemCalendarInfo> calendars_;
  std::vector<SystemEvent> events_;
  bool grant_ = false;
  std::optional<std::string> error_;
  int reads_ = 0;
};
}  // namespace headless

}  // namespace vorbellix::platform
