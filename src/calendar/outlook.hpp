#pragma once
// Outlook calendars through the Microsoft identity platform and Microsoft Graph: the application id
// and tokens of each connected account, the sign-in that connects one, the refresh that brings its
// calendars and events into the remote event cache, and the commands that connect and disconnect.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/delta.hpp"
#include "calendar/fields.hpp"
#include "calendar/oauth.hpp"
#include "calendar/outlook_records.hpp"
#include "calendar/provider.hpp"
#include "calendar/settings_change.hpp"
#include "platform/url_opener.hpp"
#include "secrets/store.hpp"

namespace vorbellix::calendar {
struct Clients;
}

namespace vorbellix::calendar::outlook {

inline constexpr std::string_view kScope = "offline_access Calendars.Read User.Read";

// Full addresses of the identity platform's common-tenant endpoints and the Graph v1.0 root.
struct Endpoints {
  std::string authorize;  // .../common/oauth2/v2.0/authorize
  std::string token;      // .../common/oauth2/v2.0/token
  std::string graph;      // .../v1.0
};
Endpoints builtin_endpoints();
// The roots of a stand-in service (tests): "{root}/common/oauth2/v2.0/authorize",
// "{root}/common/oauth2/v2.0/token" and "{root}/v1.0".
Endpoints endpoints_at(std::string_view root);
// The endpoints under the root that VX_MICROSOFT_BASE names (see `service_root_from_env`), else the
// built-in ones.
Endpoints configured_endpoints();

// The build's Microsoft application id, trimmed; none when empty.
std::optional<std::string> build_client_id();

// What the Outlook code reaches of the program: its endpoints, the application id and the browser.
struct Context {
  Endpoints endpoints = builtin_endpoints();
  std::optional<std::string> client_id = build_client_id();
  std::shared_ptr<platform::UrlOpener> opener = platform::headless::inert_url_opener();
  std::chrono::milliseconds redirect_wait = kRedirectWait;
  // Where the refresh tokens live: the application's store once the set-up step made the clients.
  std::shared_ptr<secrets::SecretStore> secrets = std::make_shared<secrets::SecretServiceStore>();
};

using AccountCache = delta::AccountCache<Calendar>;
// The Outlook client of the run (the calendar clients' `outlook`): its context, OUTLOOK_TOKENS (the
// access tokens in memory), OUTLOOK_ACCOUNTS (every connected account's cached state) and
// OUTLOOK_REFRESH_LOCK (one Outlook refresh or disconnect at a time).
using Provider = calendar::Provider<Context, Calendar>;

// The Keychain item holding the account's refresh token.
std::string token_item(const std::string& account);

// Whether a link Graph hands out (a next page, a change cursor) points at the configured Graph
// service: same scheme, host and port. Only such links are followed, so the token never leaves it.
bool on_graph(const Endpoints& endpoints, std::string_view link);

struct ReadContext {
  std::string access_token;
  std::string account;
  Calendar calendar;
  const LinkRules& link_rules;
  const core::TimeZone& zone;
};
// Every page from the link (absolute, or a path under the Graph root) on; a link elsewhere, a
// repeating or endless chain of pages, or any failed page fails the whole read.
delta::ReadResult read_delta(const Context& ctx, const ReadContext& read, const std::string& link);
// "/me/calendars/{id}/calendarView/delta?startDateTime=...&endDateTime=..."
std::string full_read_path(const std::string& calendar_id, std::int64_t start_ms, std::int64_t end_ms);
// "/me/calendars/{id}/calendarView?startDateTime=...&endDateTime=...&$top=100&$select=..."
std::string plain_read_path(const std::string& calendar_id, std::int64_t start_ms, std::int64_t end_ms);

[[nodiscard]] std::expected<AccountCache, std::string> refresh_account(Clients& clients, AccountCache state,
                                                                       const std::string& client_id,
                                                                       const std::string& account,
                                                                       const std::vector<std::string>& hidden, bool fresh);
// Every listed account in turn under the refresh lock; outcomes land in the cache and the log.
void refresh_accounts(Clients& clients, const std::string& client_id, const std::vector<std::string>& accounts,
                      const std::vector<std::string>& hidden, bool fresh);

// The account name of Graph's /me answer: a non-blank mail as given, else the userPrincipalName.
std::optional<std::string> account_name(const std::optional<std::string>& mail,
                                        const std::optional<std::string>& user_principal_name);

// Signs an account in through the browser; the account name or the failure message.
[[nodiscard]] std::expected<std::string, std::string> connect(Provider& outlook, const std::string& client_id,
                                                              const std::string& page);

[[nodiscard]] std::expected<settings::Settings, std::string> connect_command(Clients& clients,
                                                                             const CommandServices& svc);
[[nodiscard]] std::expected<settings::Settings, std::string> disconnect_command(Provider& outlook,
                                                                                const CommandServices& svc,
                                                                                const std::string& account);

}  // namespace vorbellix::calendar::outlook
