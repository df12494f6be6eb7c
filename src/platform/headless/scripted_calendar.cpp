/*
 * Answers calendar queries from values set beforehand, with one mutex over all of them. A request
 * for access turns the scripted answer into the new status; reads return copies, and events are
 * filtered by time range.
 */
#include "platform/system_calendar.hpp"


namespace vorbellix::platform::headless {

CalendarAccess ScriptedCalendar::status() {
  std::lock_guard<std::mutex> l(m_);
  return status_;
}

void ScriptedCalendar::request_full_access(CalendarAccessCompletion done) {
  bool grant;
  std::optional<std::string> error;
  {
    std::lock_guard<std::mutex> l(m_);
    grant = grant_;
    error = error_;
    status_ = grant ? CalendarAccess::Granted : CalendarAccess::Denied;
  }
  // Called after status_ is updated and the lock released, so done can call status() or events()
  // without deadlock and sees the new status.
  done(grant, std::move(error));
}

std::vector<SystemCalendarInfo> ScriptedCalendar::calendars() {
  std::lock_guard<std::mutex> l(m_);
  return calendars_;
}

std::vector<SystemEvent> ScriptedCalendar::events(std::int64_t from_ms, std::int64_t to_ms) {
  std::lock_guard<std::mutex> l(m_);
  ++reads_;
  std::vector<SystemEvent> out;
  for (const auto& e : events_) {
    const double s = e.start_s * 1000.0;
    const double en = e.end_s * 1000.0;
    // Overlap with both ends exclusive, in milliseconds: for 60000 to 120000, an event from 59 s
    // to 61 s is kept whole, while one ending at 60 s or starting at 120 s is left out.
    if (s < static_cast<double>(to_ms) && en > static_cast<double>(from_ms)) out.push_back(e);
  }
  return out;
}

void ScriptedCalendar::set_status(CalendarAccess s) {
  std::lock_guard<std::mutex> l(m_);
  status_ = s;
}
void ScriptedCalendar::set_calendars(std::vector<SystemCalendarInfo> c) {
  std::lock_guard<std::mutex> l(m_);
  calendars_ = std::move(c);
}
void ScriptedCalendar::set_events(std::vector<SystemEvent> e) {
  std::lock_guard<std::mutex> l(m_);
  events_ = std::move(e);
}
// Takes effect at the next request; status_ stays as it is until then.
void ScriptedCalendar::answer_requests(bool granted, std::optional<std::string> error) {
  std::lock_guard<std::mutex> l(m_);
  grant_ = granted;
  error_ = std::move(error);
}
int ScriptedCalendar::event_reads() const {
  std::lock_guard<std::mutex> l(m_);
  return reads_;
}

}  // namespace vorbellix::platform::headless
