/*
 * Builds the tray menu from a fresh reading of the services and puts it on the installed item. The
 * account part is made first as plain AccountMenuItem values, so that it can be stored in
 * TrayState and compared later without building a whole menu. refresh_tray rebuilds
 * unconditionally, while refresh_if_accounts_changed first compares the account part with the
 * stored one. The ids given out here are what the click handler matches.
 */
#include "tray/menu.hpp"

#include "core/log.hpp"
#include "core/try.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "tray/install.hpp"

namespace vorbellix::tray {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::tray";
constexpr std::size_t kLabelMax = 40;

using account::profiles::ProfileState;
using account::profiles::ProfilesView;

platform::MenuItem item(std::string id, std::string label, bool enabled = true) {
  return platform::MenuItem{std::move(id), std::move(label), enabled, false, {}};
}
platform::MenuItem separator() { return platform::MenuItem{"", "", true, true, {}}; }

// The language is worked out on every call, so a changed setting shows at the next rebuild.
const i18n::Tray& texts_for(const Services& svc) {
  return i18n::native_texts(i18n::interface_language(svc.settings(), svc.environment)).tray;
}

bool snoozed_now(const Services& svc) {
  return is_snoozed(*svc.snooze, svc.clock->steady());
}

// A text with white space around it removed, when anything is left.
std::optional<std::string> shown(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<AccountMenuItem> section_now(const Services& svc, const i18n::Tray& texts) {
  return build_account_section(svc.account(), svc.profiles(), texts);
}

}  // namespace

std::string shorten_label(std::string_view label) {
  if (text::char_count(label) <= kLabelMax) return std::string(label);
  std::string out;
  std::size_t pos = 0;
  // Runs 39 times, for n from 0 to 38, adding the byte length of one character each time. The cut
  // therefore falls between characters, and the "…" brings a 45-character label to exactly 40.
  for (std::size_t n = 0; n + 1 < kLabelMax; ++n) pos += text::decode_at(label, pos).len;
  out.assign(label.substr(0, pos));
  out += "…";
  return out;
}

std::vector<AccountMenuItem> profile_switch_items(const ProfilesView& profiles, const i18n::Tray& texts) {
  std::vector<AccountMenuItem> out;
  for (const auto& [profile, running] : profiles.profiles) {
    // Either sign is enough to leave a profile out: its running flag or its id being the active
    // one.
    if (running || profile.id == profiles.active) continue;
    const bool signed_out = profile.state == ProfileState::SignedOut;
    AccountMenuItem entry{std::string(kSwitchPrefix) + profile.id, {}, true};
    auto text = shown(profile.email);
    if (!text) text = shown(profile.name);
    if (text) {
      entry.label = shorten_label(*text);
      // The suffix is added after shortening, so a long address cannot cut it off, and the whole
      // label may exceed 40 characters.
      if (signed_out) {
        entry.label += " · " + texts.signed_out;
        entry.enabled = false;
      }
    } else {
      // With neither an address nor a name, the signed-out text serves as the label whatever the
      // state; the item can be clicked unless the state is SignedOut.
      entry.label = texts.signed_out;
      entry.enabled = !signed_out;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<AccountMenuItem> build_account_section(const AccountView& account, const ProfilesView& profiles,
                                                   const i18n::Tray& texts) {
  std::vector<AccountMenuItem> out;
  if (!account.enabled) return out;
  auto switches = profile_switch_items(profiles, texts);
  // SigningIn takes this path too, so the sign-in item stays while a sign-in is under way.
  if (account.status != AccountView::Status::SignedIn) {
    out.push_back({"account_sign_in", texts.sign_in, true});
    out.insert(out.end(), switches.begin(), switches.end());
    return out;
  }
  const auto name = shown(account.name);
  // A name that is missing or blank gives way to the address. The item is disabled because it only
  // tells who is signed in.
  out.push_back({"account_who", shorten_label(name ? *name : account.email), false});
  out.insert(out.end(), switches.begin(), switches.end());
  // The count includes the running profile: with a maximum of 3, the item is there at 2 profiles
  // and gone at 3.
  if (profiles.profiles.size() < profiles.max) out.push_back({"account_add", texts.add_account, true});
  out.push_back({"account_manage", texts.manage_account, true});
  return out;
}

core::Result<platform::Menu, std::string> build_tray_menu(platform::Shell& app) {
  TrayState& state = tray_state(app);
  const Services& svc = state.services;
  const i18n::Tray& texts = texts_for(svc);
  platform::Menu menu;
  menu.items.push_back(item("settings", texts.open));
  auto section = section_now(svc, texts);
  for (const auto& entry : section) menu.items.push_back(item(entry.id, entry.label, entry.enabled));
  if (!section.empty()) menu.items.push_back(separator());
  // Must stay after the loop and the separator test, because the move gives the section's contents
  // away.
  if (auto last = state.last_account_section.lock()) **last = std::move(section);
  // Read once for the whole build. A deadline passing halfway through could otherwise give a menu
  // with both "wake" and the snooze items.
  const bool snoozed = snoozed_now(svc);
  menu.items.push_back(snoozed ? item("wake", texts.wake) : item("test_hud", texts.show_bar));
  menu.items.push_back(separator());
  menu.items.push_back(item("notes_toggle", svc.meeting_running() ? texts.stop_notes : texts.start_notes));
  menu.items.push_back(item("notes_open", texts.open_notes));
  menu.items.push_back(separator());
  if (!snoozed) {
    menu.items.push_back(item("snooze_15", texts.snooze_15));
    menu.items.push_back(item("snooze_60", texts.snooze_60));
    menu.items.push_back(item("snooze_open", texts.snooze_until_open));
    menu.items.push_back(separator());
  }
  menu.items.push_back(item("quit", texts.quit));
  return menu;
}

void refresh_tray(platform::Shell& app) {
  // Returning before the build also leaves the stored account section as it was.
  if (!app.has_tray(kTrayId)) return;
  auto menu = build_tray_menu(app);
  if (!menu) {
    core::log::warn(kTarget, "could not rebuild the menu bar item: {}", menu.error());
    return;
  }
  if (auto ok = app.set_tray_menu(std::string(kTrayId), std::move(*menu)); !ok)
    core::log::warn(kTarget, "could not update the menu bar item: {}", core::message_of(ok.error()));
}

void refresh_if_accounts_changed(platform::Shell& app) {
  TrayState& state = tray_state(app);
  const Services& svc = state.services;
  const auto section = section_now(svc, texts_for(svc));
  {
    // The stars go through the lock result, the guard and the optional to the stored list. No list
    // yet, or a failed lock, leads to a rebuild. The block ends before refresh_tray because the
    // menu build takes this same lock.
    auto last = state.last_account_section.lock();
    if (last && **last && ***last == section) return;
  }
  refresh_tray(app);
}

void show_recording(platform::Shell& app, bool recording) {
  if (!app.has_tray(kTrayId)) return;
  if (auto ok = app.set_tray_title(std::string(kTrayId), recording ? "\u25CF" : ""); !ok)
    core::log::warn(kTarget, "could not update the menu bar item: {}", core::message_of(ok.error()));
}

}  // namespace vorbellix::tray
