#pragma once
// The menu of the menu-bar item. The full menu (snoozes, notes, the account part, texts in the
// interface language) is the tray's; until it exists the menu holds its settings and quit items.
#include <string>

#include "core/error.hpp"
#include "platform/shell.hpp"

namespace vorbellix::tray {

[[nodiscard]] core::Result<platform::Menu, std::string> build_tray_menu(platform::Shell& app);
// A click on a menu item, by its id.
void on_menu_event(platform::Shell& app, const std::string& id);
// Rebuilds the account part of the menu; a task on the task runtime, once per account or profiles
// change.
void refresh_account_section(platform::Shell& app);

}  // namespace vorbellix::tray
