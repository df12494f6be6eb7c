#pragma once
// The calendar refresh for the whole run: one pass at once, then one 60 seconds after each pass
// ends. Each pass reads the settings afresh and refreshes the connected calendars.
#include <functional>
#include <memory>

#include "core/timer.hpp"
#include "settings/settings.hpp"

namespace vorbellix::calendar {

struct Clients;

// Refreshes the connected remote calendars named in the settings, Google's and then Outlook's, and
// waits for the refresh; `fresh` lists every calendar again and reads each whole. A provider without
// a client id or without accounts is skipped.
void refresh_remote_calendars(Clients& clients, const settings::Settings& settings, bool fresh = false);

using SettingsSource = std::function<settings::Settings()>;
using Refresh = std::function<void(const settings::Settings&)>;

// Starts the loop on the timer and returns at once; the loop never ends. Each pass runs `refresh`
// with the settings of that moment.
void calendar_startup_task(SettingsSource settings, Refresh refresh, std::shared_ptr<core::Timer> timer = core::timer());

}  // namespace vorbellix::calendar
