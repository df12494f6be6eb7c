#pragma once
// What the calendar module (src/platform/linux/eds, built as libvorbellix-eds.so) and the code that
// opens it (eds_calendar.cpp) agree on: the file's name and its one entry point. The module holds
// everything that calls Evolution Data Server; it is opened with dlopen the first time the
// calendars are read, so libecal, libedataserver, libical, camel and NSS are not loaded at start.
#include "platform/system_calendar.hpp"

#define VX_EDS_MODULE_EXPORT __attribute__((visibility("default")))

namespace vorbellix::platform::linux_impl {

inline constexpr const char* kEdsModuleFile = "libvorbellix-eds.so";
inline constexpr const char* kEdsModuleEntry = "vorbellix_eds_calendar_new";

}  // namespace vorbellix::platform::linux_impl

// A new store reading Evolution Data Server; the caller owns it. The module stays loaded for the
// life of the process, so the object may live as long as the caller keeps it.
extern "C" VX_EDS_MODULE_EXPORT vorbellix::platform::SystemCalendar* vorbellix_eds_calendar_new();
