#pragma once
// The bodies of the account session's commands. Each gives the JSON answer, or the message text
// the web front end shows unchanged (for `account_add`, the {"code", "message"} JSON as text).
#include <expected>
#include <string>

#include "account/device_flow.hpp"
#include "account/profiles.hpp"
#include "core/json_fwd.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::account {

// Checks the accounts switch and the profile limit, then starts a sign-in that adds an account.
[[nodiscard]] std::expected<device_flow::SigningIn, profiles::ProfileError> start_adding_account(Runtime& rt, platform::Shell& app);

}  // namespace vorbellix::account

namespace vorbellix::account::commands {

using Answer = std::expected<core::json::OrderedJson, std::string>;

[[nodiscard]] Answer account_sign_in(Runtime& rt, platform::Shell& app);
[[nodiscard]] Answer account_add(Runtime& rt, platform::Shell& app);
[[nodiscard]] Answer account_sign_out(Runtime& rt, platform::Shell& app, const core::json::Json& args);
[[nodiscard]] Answer account_state(Runtime& rt, platform::Shell& app);
[[nodiscard]] Answer account_cancel_sign_in(Runtime& rt, platform::Shell& app);
[[nodiscard]] Answer account_reopen_sign_in(Runtime& rt, platform::Shell& app);
[[nodiscard]] Answer profiles_list(Runtime& rt, platform::Shell& app);
// Opens a page of the account web site ("account", "devices", "delete", "privacy", "terms") on
// the origin of the settings' account service address.
[[nodiscard]] Answer account_open_site(Runtime& rt, platform::Shell& app, const core::json::Json& args);
// Stores the picture at "path" as the profile's own avatar, or removes it without a path; the
// account view, or the {"code", "message"} error as text.
[[nodiscard]] Answer account_set_avatar(Runtime& rt, platform::Shell& app, const core::json::Json& args);
// The avatar of the signed-in user as a data URL, or null.
[[nodiscard]] Answer account_avatar_image(Runtime& rt, platform::Shell& app);

// The page address for a name of the account site on the origin of `service`; the error text.
[[nodiscard]] std::expected<std::string, std::string> account_page_url(std::string_view page, std::string_view service);

}  // namespace vorbellix::account::commands
