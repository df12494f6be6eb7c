#pragma once
// The menu of the menu-bar item, in the interface language, rebuilt whole whenever something it
// shows has changed (the language, the account, the profiles, the snooze, a meeting).
//
//   settings · [account part · separator] · wake | test_hud · separator · notes_toggle · notes_open ·
//   separator · [snooze_15 · snooze_60 · snooze_open · separator] · quit
#include <string>
#include <vector>

#include "core/error.hpp"
#include "i18n/locales.hpp"
#include "platform/shell.hpp"
#include "tray/services.hpp"

namespace vorbellix::tray {

// At most 40 characters (Unicode scalar values): a longer text keeps its first 39 and "…".
std::string shorten_label(std::string_view text);

// One item per profile other than the running one, in the listing's order.
std::vector<AccountMenuItem> profile_switch_items(const account::profiles::ProfilesView& profiles,
                                                  const i18n::Tray& texts);
// Empty while accounts are turned off; "account_sign_in" and the switch items while nobody is
// signed in; else who is signed in, the switch items, "account_add" while there is room and
// "account_manage".
std::vector<AccountMenuItem> build_account_section(const AccountView& account,
                                                   const account::profiles::ProfilesView& profiles,
                                                   const i18n::Tray& texts);

// The whole menu; stores its account part as the last one built.
[[nodiscard]] core::Result<platform::Menu, std::string> build_tray_menu(platform::Shell& app);
// Builds the menu and installs it on the item "main"; a failure keeps the menu in place and is
// logged. Does nothing while there is no item.
void refresh_tray(platform::Shell& app);
// Rebuilds only when the account part would differ from the last one built.
void refresh_if_accounts_changed(platform::Shell& app);
// Shows "●" beside the icon while a meeting is being recorded, nothing otherwise.
void show_recording(platform::Shell& app, bool recording);

}  // namespace vorbellix::tray
