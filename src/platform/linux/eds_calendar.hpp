#pragma once
// The desktop's calendar store on Linux: Evolution Data Server, read through libecal in the
// calendar module (libvorbellix-eds.so), which is opened the first time the calendars or their
// events are read, or access is asked for.
//
// Thread contract: any thread may call the store; the first read opens the module once for the
// process and every later one uses it (or gets the same error).
//
//   app::ShellServices{..., .desktop_calendars = platform::linux_impl::eds_calendar()}
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/system_calendar.hpp"

namespace vorbellix::platform::linux_impl {

// Granted while the source registry answers on the session bus (asking it loads nothing),
// restricted when it cannot be reached or the module could not be opened. Every read connects
// afresh (the store is read a few times a minute at most). The module is looked for next to the
// program, then where the build put it.
std::shared_ptr<SystemCalendar> eds_calendar();

// The same store with the module looked for at `candidates` in order (the first file that exists
// is opened); a missing or broken module gives an error naming it, from the access request, and
// empty reads with a warning logged.
std::shared_ptr<SystemCalendar> eds_calendar_from(std::vector<std::filesystem::path> candidates);

}  // namespace vorbellix::platform::linux_impl
