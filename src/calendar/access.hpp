#pragma once
// Access to the desktop's own calendars: the store's authorisation for events, its display texts,
// and the request for full access, whose answer comes through a completion that the store may call
// on any thread, once or never.
#include <expected>
#include <functional>
#include <memory>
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

// The desktop's calendar store of this process: the one installed at start (the desktop shell
// installs Evolution Data Server's), else a store that is never decided and refuses every request.
std::shared_ptr<CalendarStore> desktop_calendar_store();
void install_desktop_calendar_store(std::shared_ptr<CalendarStore> store);

// Runs the action on the process's store with the store lock held, so that reads of the store are
// one at a time process-wide.
void with_event_store(const std::function<void(CalendarStore&)>& action);

// Asks the store for full access and waits for its answer: granted or refused, or the store's
// error text; a completion dropped unanswered gives kDroppedText.
[[nodiscard]] std::expected<bool, std::string> request_access(CalendarStore& store);

}  // namespace vorbellix::calendar
