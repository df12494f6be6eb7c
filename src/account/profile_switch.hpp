#pragma once
// Switching to another profile (the index names it as the next one to run, then the application
// restarts) and removing a profile with everything that belongs to it: its session, sync key and
// provider keys, the calendar tokens no other profile still lists, its data folder and its entry.
// Removing the running profile marks its entry and restarts; the next launch deletes the rest.
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/profiles.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::account {
struct Runtime;
}

namespace vorbellix::account::profiles {

inline constexpr std::string_view kProfilesTarget = "vorbellix_lib::account::profiles";

// One calendar account a profile's settings list: ("google" | "outlook", account).
using CalendarConnection = std::pair<std::string, std::string>;
// notetaker.google_calendars, then notetaker.outlook_calendars, of <folder>/settings.json; text
// elements only. A settings file that is missing or does not read lists none.
std::vector<CalendarConnection> calendar_connections(const fs::path& folder);

[[nodiscard]] std::expected<void, ProfileError> switch_profile(Runtime& rt, platform::Shell& app, const std::string& id);
// The list after the removal; none when the running profile was removed and the application is
// restarting.
[[nodiscard]] std::expected<std::optional<ProfilesView>, ProfileError> remove_profile(Runtime& rt, platform::Shell& app,
                                                                                      const std::string& id);

// "sync.master_key#<id>"; the secret store's refusal as text.
[[nodiscard]] std::expected<void, std::string> remove_sync_key(Runtime& rt, const std::string& profile_id);
// Every provider key item of the profile, in table order; the first refusal stops and is returned.
[[nodiscard]] std::expected<void, std::string> remove_provider_keys(Runtime& rt, const std::string& profile_id);

}  // namespace vorbellix::account::profiles
