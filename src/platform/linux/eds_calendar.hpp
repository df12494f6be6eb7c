#pragma once
// The desktop's calendar store on Linux: Evolution Data Server, read through libecal.
#include <memory>

#include "platform/system_calendar.hpp"

namespace vorbellix::platform::linux_impl {

// Granted while the source registry answers, restricted when it cannot be reached. Every call
// connects afresh (the store is read a few times a minute at most).
std::shared_ptr<SystemCalendar> eds_calendar();

}  // namespace vorbellix::platform::linux_impl
