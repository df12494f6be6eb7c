#pragma once
// The account session as the web front end sees it: the account state and its view
// ("account://changed"), the refresh of the user record and of the session, the local sign-out,
// the sign-out command and the relaunch as another profile, the periodic refresh of the running
// and the inactive profiles, deep links, and what the set-up step does for the account at launch.
#include <filesystem>
#include <optional>
#include <string>

#include "account/api.hpp"
#include "account/runtime.hpp"
#include "account/device_flow.hpp"
#include "account/events.hpp"
#include "account/state.hpp"
#include "account/tokens.hpp"
#include "core/json_fwd.hpp"
#include "platform/shell.hpp"

namespace vorbellix::account {

inline constexpr std::string_view kChangedEvent = "account://changed";
inline constexpr std::string_view kProfilesChangedEvent = "profiles://changed";
inline constexpr std::string_view kTarget = "vorbellix_lib::account";

// The account view: {"enabled", "status", "role", "avatar", "usage"}.
core::json::OrderedJson account_view(Runtime& rt);
void emit_account_changed(platform::Shell& app, const core::json::OrderedJson& view);
// Builds the view and sends it.
void notify_account_changed(Runtime& rt, platform::Shell& app);

bool accounts_enabled(Runtime& rt);
bool is_signed_in(Runtime& rt);
std::optional<std::string> account_device_id(Runtime& rt);
std::optional<std::string> account_user_id(Runtime& rt);

// The bearer token of the running profile for other services (the hosted clean-up): good for at
// least 60 more seconds, renewed when needed.
[[nodiscard]] api::ApiResult<std::string> current_access_token(Runtime& rt);
// After the service refused `refused`: one renewal for all callers that refused the same token.
[[nodiscard]] api::ApiResult<std::string> renew_access_token(Runtime& rt, const std::string& refused);

namespace avatar {
std::optional<std::filesystem::path> find_custom_avatar(const std::filesystem::path& folder);
std::optional<std::filesystem::path> find_provider_photo(const std::filesystem::path& folder, const std::string& user_id);
}  // namespace avatar

namespace profiles {
void emit_profiles_changed(platform::Shell& app, const ProfilesView& view);
}  // namespace profiles

// GET /me answers.
struct Me {
  ApiUser user;
};
namespace api {
[[nodiscard]] ApiResult<Me> read_me_answer(const ApiResult<net::Response>& outcome);
void fetch_me(Runtime& rt, platform::Shell& app);
// While an account is signed in and this installation's device id is not known yet, reads it from
// the account's device list (the entry the service marks current). Sends one request, or none when
// the id is known; a failure is logged and leaves the id unknown for the next caller to ask again.
void learn_device_id(Runtime& rt);
}  // namespace api
void apply_me_answer(Runtime& rt, platform::Shell& app, const Me& me);
void mark_signed_out(Runtime& rt, platform::Shell& app);
void refresh_account(Runtime& rt, platform::Shell& app);

// The sign-out command's body: the logout's error text, or nothing when it succeeded. The local
// sign-out has happened in both cases.
std::optional<std::string> sign_out(Runtime& rt, platform::Shell& app, bool everywhere);
// The readiness check before a restart: false while the application is busy.
bool release_armed_press(Runtime& rt, platform::Shell& app);
// Sync writes and pushes its queued changes before this process leaves the profile.
void prepare_switch(Runtime& rt);
void relaunch_as_profile(Runtime& rt, platform::Shell& app);

// Refreshes the running profile, then the sessions of the profiles that are not running, every
// 6 hours.
void spawn_inactive_refresh(Runtime& rt, platform::Shell& app);
void refresh_inactive_pass(Runtime& rt, platform::Shell& app);

// What the set-up step does for the account: the state from the settings and the kept session,
// "account://changed", the sync alignment, the event stream, and a pending sign-in resumed.
void restore_at_launch(Runtime& rt, platform::Shell& app, bool enabled);

// The same in three steps, so that the secret store (which may wait for the desktop's keyring
// dialog) is never read on the main thread:
//   begin_launch (main thread) sets the accounts-enabled flag, so launch links are judged by it;
//   read_launch_session (any thread) reads the kept session, the usage ledger and the pending
//     sign-in, and removes a pending record that the kept session makes stale;
//   finish_launch (main thread) installs what was read, sends "account://changed" and starts the
//     account's tasks. A sign-in begun meanwhile is left as it stands.
struct LaunchSession {
  bool enabled = false;
  std::optional<ApiUser> user;                    // signed in from the kept session
  std::optional<device_flow::Pending> resume;     // a sign-in to go on polling
};
void begin_launch(Runtime& rt, bool enabled);
LaunchSession read_launch_session(Runtime& rt, bool enabled);
void finish_launch(Runtime& rt, platform::Shell& app, const LaunchSession& read);

namespace links {
inline constexpr std::string_view kTarget = "vorbellix_lib::account::links";
void handle_link_event(Runtime& rt, platform::Shell& app, const core::json::Json& payload);
void handle_deep_link(Runtime& rt, platform::Shell& app, const std::string& url);
}  // namespace links

}  // namespace vorbellix::account
