#pragma once
// The meeting reminders' services over the application state, the calendars and the bar.
#include <memory>
#include <stop_token>

#include "calendar/event.hpp"
#include "meeting/calls/watch.hpp"
#include "platform/shell.hpp"

namespace vorbellix::app {

meeting::calls::watch::ReminderEvent reminder_event(const calendar::CalendarEvent& event);
// The calendars are the state's calendar clients at each call.
meeting::calls::watch::ReminderServices reminder_services(platform::Shell& app, std::stop_token stop);

}  // namespace vorbellix::app
