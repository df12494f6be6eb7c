#pragma once
// The "account" section: the account features switch, the account service's address and the
// signed-in account.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "settings/json_types.hpp"

namespace vorbellix::settings {

inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.vorbellix.com";
// The marker that the one-time switch-on of accounts has run.
inline constexpr std::string_view kAccountsOnSince = "0.7.4";

struct Account {
  bool enabled = true;
  std::string api_base_url = std::string(kDefaultApiBaseUrl);
  std::optional<std::string> user_id;
  std::optional<std::string> email;
  std::optional<std::string> on_since = std::string(kAccountsOnSince);  // none when a stored section lacks it

  bool operator==(const Account&) const = default;
};

[[nodiscard]] De<Account> read_account(const Json& v);
OrderedJson write_json(const Account& a);

// Switches accounts on once: with no `on_since`, `enabled` becomes true and `on_since` the marker.
// Tells whether it changed the section.
bool switch_on_accounts(Account& a);

// The address the account client may send the session's bearer token to: `api_base_url` without
// its trailing "/", accepted only as https, or as http on a loopback host. Anything else is refused
// so that a tampered settings file cannot send the token elsewhere.
[[nodiscard]] core::Result<std::string> account_service_base(const Account& a);

// The root of an outside service as the environment variable `name` gives it (a stand-in service on
// this computer, or another https host): its text without white space around it or slashes at its
// end, when it is an https address or an http address on the loopback interface. None when the
// variable is unset or blank; a warning names the variable when its value is refused.
std::optional<std::string> service_root_from_env(std::string_view name);

}  // namespace vorbellix::settings
