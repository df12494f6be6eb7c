#pragma once
// The meeting reminders' services over the application state, the calendars and the bar.
#include <memory>
#include <stop_token>

#include "calendar/access.hpp"
#include "calendar/event.hpp"
#include "meeting/calls/watch.hpp"
#include "platform/shell.hpp"

namespace vorbellix::app {

meeting::calls::watch::ReminderEvent reminder_event(const calendar::CalendarEvent& event);
meeting::calls::watch::ReminderServices reminder_services(platform::Shell& app, std::shared_ptr<calendar::CalendarStore> store,
                                                   std::stop_token stop);

}  // namespace vorbellix::app
