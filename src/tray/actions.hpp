#pragma once
// What the menu-bar item's clicks do. The handlers run on the main thread, where the shell
// delivers the item's events; the account tasks run on the task runtime and tell the web front end
// what to show afterwards ("account://open", "profiles://adding", "profiles://refused").
#include <chrono>
#include <string>

#include "account/profiles.hpp"
#include "platform/shell.hpp"
#include "tray/services.hpp"

namespace vorbellix::tray {

inline constexpr std::chrono::seconds kSnooze15{900};
inline constexpr std::chrono::seconds kSnooze60{3600};

// A click on a menu item, by its id.
void on_menu_event(platform::Shell& app, const std::string& id);
// A double click on the icon shows the main window; every other icon event is ignored.
void on_icon_event(platform::Shell& app, platform::TrayItem::IconEvent event);

void open_account_page(platform::Shell& app, std::string_view section);
void toggle_meeting_from_menu(platform::Shell& app);
void refuse_profile_action(platform::Shell& app, const account::profiles::ProfileError& error);
void announce_profile_adding(platform::Shell& app);
void switch_profile_from_menu(platform::Shell& app, const std::string& profile_id);
// The payload of "profiles://refused".
core::json::OrderedJson refusal_json(const account::profiles::ProfileError& error);

// Snoozes the bar for `length`, or until the next start when `length` is empty.
void snooze(platform::Shell& app, std::optional<std::chrono::seconds> length);
void wake(platform::Shell& app);

// Body of the timer thread of a snooze: sleeps for its length, then, unless a later snooze holds
// the bar down or the application quit meanwhile, rebuilds the menu and refreshes the bar.
void snooze_timer_thread(const platform::ShellRef& shell, std::chrono::seconds length, const Sleep& sleep);

}  // namespace vorbellix::tray
