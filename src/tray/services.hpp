#pragma once
// What the menu-bar item reads when it builds its menu and what its actions reach, handed to the
// tray once by the composition root (tests hand it fakes), with the tray's own process-wide state.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/profiles.hpp"
#include "account/state.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "i18n/locales.hpp"
#include "pipeline/bar.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"
#include "tray/snooze.hpp"

namespace vorbellix::tray {

// The account as the menu shows it.
struct AccountView {
  enum class Status { SignedOut, SigningIn, SignedIn };
  bool enabled = false;  // accounts are turned on
  Status status = Status::SignedOut;
  std::string email;                // SignedIn
  std::optional<std::string> name;  // SignedIn
};

// The id of a profile's switch item is this prefix and the profile's id.
inline constexpr std::string_view kSwitchPrefix = "account_switch_";

// One item of the menu's account part.
struct AccountMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool operator==(const AccountMenuItem&) const = default;
};

// Sleeps that long unless the application quits first: false when it did.
using Sleep = std::function<bool(std::chrono::milliseconds)>;
// The body of a timer thread, handed the sleep of its own thread.
using TimerBody = std::function<void(const Sleep&)>;
using ProfileResult = std::expected<void, account::profiles::ProfileError>;
using AddingResult = std::expected<account::device_flow::SigningIn, account::profiles::ProfileError>;

struct Services {
  // ---- read by every menu build ----
  std::function<settings::Settings()> settings;
  // The desktop's language settings, read when no interface language is configured.
  i18n::Environment environment = i18n::process_environment;
  std::function<AccountView()> account;
  std::function<account::profiles::ProfilesView()> profiles;
  std::shared_ptr<core::Guarded<SnoozeState>> snooze;
  // Its steady time is the snooze clock: the application's; the system's unless the caller hands one.
  std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>();
  // Whether a meeting is being recorded.
  std::function<bool()> meeting_running;

  // ---- reached by the actions ----
  std::function<void(platform::Shell&)> show_main_window;
  std::function<void(platform::Shell&, pipeline::BarLook)> refresh_bar;
  // Hides the bar at once; runs on the main thread.
  std::function<void(platform::Shell&)> hide_bar;
  // Starts a meeting with nothing known about it: its id, or the refusal's text.
  std::function<std::expected<std::string, std::string>(platform::Shell&)> start_meeting;
  // Asks the meeting being recorded to stop because the user said so.
  std::function<void()> stop_meeting;
  std::function<void(platform::Shell&, std::optional<std::string> meeting_id)> open_notetaker;
  std::function<AddingResult(platform::Shell&)> start_adding_account;
  std::function<ProfileResult(platform::Shell&, const std::string& profile_id)> switch_profile;
  // A task on the asynchronous task runtime.
  std::function<void(std::function<void()>)> spawn;
  // A thread of the application, stopped and joined when it quits (the body's sleep then ends early).
  std::function<void(TimerBody)> start_thread;
};

// The services of a build without a composition root: no account and no profiles, factory
// settings, a snooze of their own, no meeting, no bar, every action inert.
Services inert_services();

// The account as the runtime's session holds it.
AccountView account_view(account::Runtime& rt);

// The tray's part of the process: its services and the account part of the last menu built.
struct TrayState {
  explicit TrayState(Services s) : services(std::move(s)) {}
  const Services services;
  // Written only by the menu build; empty until the first one that got past its account part.
  core::Guarded<std::optional<std::vector<AccountMenuItem>>> last_account_section{"last account section"};
};

// Registers the tray's state with the shell (once; a later call is ignored): true when stored.
bool install_services(platform::Shell& app, Services services);
// The registered state, or one with inert services registered on first use.
TrayState& tray_state(platform::Shell& app);
std::shared_ptr<TrayState> shared_tray_state(platform::Shell& app);

}  // namespace vorbellix::tray
