#pragma once
// Access to the desktop's own calendars: the store's authorisation for events, its display texts,
// and the request for full access, whose answer comes through a completion that the store may call
// on any thread, once or never.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_calendar.hpp"

namespace vorbellix::calendar {

using AccessState = platform::CalendarAccess;
using CalendarStore = platform::SystemCalendar;
using AccessCompletion = platform::CalendarAccessCompletion;

// "NotDetermined", "Restricted", "Denied", "Granted", "WriteOnly".
std::string_view access_state_text(AccessState state);
// The store's status number: 1 restricted, 2 denied, 3 full access, 4 write only; 0 and anything
// else not determined.
AccessState access_state_from_status(long status);

inline constexpr std::string_view kDroppedText =
    "the desktop calendar store dropped the access request without answering";

// The desktop's calendar store of one run: the one given when it was made (the desktop shell gives
// Evolution Data Server's), else a store that is never decided and refuses every request.
class DesktopCalendars {
 public:
  explicit DesktopCalendars(std::shared_ptr<CalendarStore> store = nullptr);
  DesktopCalendars(const DesktopCalendars&) = delete;
  DesktopCalendars& operator=(const DesktopCalendars&) = delete;

  const std::shared_ptr<CalendarStore>& store() const { return store_; }
  // Runs the action on the store with the read lock held, so that reads of the store are one at a
  // time.
  void with_event_store(const std::function<void(CalendarStore&)>& action);

 private:
  const std::shared_ptr<CalendarStore> store_;
  // Held across a whole read of the store.
  std::mutex read_mutex_;
};

// Asks the store for full access and waits for its answer: granted or refused, or the store's
// error text; a completion dropped unanswered gives kDroppedText.
[[nodiscard]] std::expected<bool, std::string> request_access(CalendarStore& store);

}  // namespace vorbellix::calendar
