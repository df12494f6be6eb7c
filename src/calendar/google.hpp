#pragma once
// Google calendars: the OAuth client and tokens of each connected account, the sign-in that
// connects one, the refresh that brings its calendars and events into the remote event cache, the
// commands that connect and disconnect, and the retirement of the older single-account Gmail
// connection.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/delta.hpp"
#include "calendar/fields.hpp"
#include "calendar/google_records.hpp"
#include "calendar/oauth.hpp"
#include "calendar/provider.hpp"
#include "calendar/settings_change.hpp"
#include "core/json_fwd.hpp"
#include "net/http.hpp"
#include "platform/url_opener.hpp"
#include "secrets/store.hpp"
#include "settings/settings.hpp"

namespace vorbellix::calendar {
struct Clients;
}

namespace vorbellix::calendar::google {

// Full addresses of Google's OAuth endpoints and the Calendar API v3 root.
struct Endpoints {
  std::string auth;    // .../o/oauth2/v2/auth
  std::string token;   // .../token
  std::string revoke;  // .../revoke
  std::string api;     // .../calendar/v3
};
Endpoints builtin_endpoints();
// The roots of a stand-in service (tests): "{root}/o/oauth2/v2/auth", "{root}/token",
// "{root}/revoke" and "{root}/calendar/v3".
Endpoints endpoints_at(std::string_view root);
// The endpoints under the root that VX_GOOGLE_BASE names (see `service_root_from_env`), else the
// built-in ones.
Endpoints configured_endpoints();

struct Client {
  std::string id;
  std::string secret;
};
// The build's own client: both build settings trimmed, none when either is empty.
std::optional<Client> build_client();

// What the Google code reaches of the program: its endpoints, its built-in client, the browser and
// the connected accounts (for the Gmail retirement).
struct Context {
  Endpoints endpoints = builtin_endpoints();
  std::optional<Client> builtin = build_client();
  std::shared_ptr<platform::UrlOpener> opener = platform::headless::inert_url_opener();
  std::chrono::milliseconds redirect_wait = kRedirectWait;
  // The accounts of notetaker.google_calendars; none while the settings cannot be read.
  std::function<std::optional<std::vector<std::string>>()> connected_accounts;
  // Where the refresh tokens, the client ids and the Gmail client's secret live: the application's
  // store once the set-up step made the clients.
  std::shared_ptr<secrets::SecretStore> secrets = std::make_shared<secrets::SecretServiceStore>();
};

using AccountCache = delta::AccountCache<ListEntry>;
// The Google client of the run (the calendar clients' `google`): its context, GOOGLE_TOKENS (the
// access tokens in memory) and GOOGLE_ACCOUNTS (every connected account's cached state).
using Provider = calendar::Provider<Context, ListEntry>;

// The Keychain item `{name}.client`; none when absent or unreadable.
std::optional<std::string> read_client_item(const Context& ctx, const std::string& name);
// The built-in secret for the built-in id, else the stored `gmail.client_secret`.
std::optional<std::string> client_identity(const Context& ctx, const std::string& client_id);

struct ReadContext {
  std::string access_token;
  std::string account;
  ListEntry calendar;
  std::map<std::string, std::string> colours;
  const LinkRules& link_rules;
  const core::TimeZone& zone;
};
// Every page of the calendar's events for the query ("syncToken=..." or "timeMin=...&timeMax=...").
delta::ReadResult read_events(const Context& ctx, const ReadContext& read, const std::string& query);
// "timeMin={}&timeMax={}" with the window's ends as RFC 3339 UTC texts, percent-encoded.
std::string window_query(std::int64_t start_ms, std::int64_t end_ms);

[[nodiscard]] std::expected<AccountCache, std::string> refresh_account(Clients& clients, AccountCache state,
                                                                       const std::string& default_client_id,
                                                                       const std::string& account,
                                                                       const std::vector<std::string>& hidden, bool fresh);
// Every listed account in turn, one refresh of all Google accounts at a time.
void refresh_accounts(Clients& clients, const std::string& client_id, const std::vector<std::string>& accounts,
                      const std::vector<std::string>& hidden, bool fresh);

// Signs an account in through the browser; the account id or the failure message.
[[nodiscard]] std::expected<std::string, std::string> connect(Provider& google, const std::string& client_id,
                                                              const std::string& client_secret, const std::string& page);
void revoke(const Context& ctx, const std::string& token);
void retire_gmail_connection(const Context& ctx, const std::vector<std::string>& accounts);
// Runs the retirement in the background with the clients' connected accounts.
void spawn_retire_gmail_connection(std::shared_ptr<const Clients> clients);

using calendar::CommandServices;

[[nodiscard]] std::expected<settings::Settings, std::string> connect_command(Clients& clients, const CommandServices& svc,
                                                                             std::optional<std::string> client_id,
                                                                             std::optional<std::string> client_secret);
[[nodiscard]] std::expected<settings::Settings, std::string> disconnect_command(Provider& google,
                                                                                const CommandServices& svc,
                                                                                const std::string& account);

}  // namespace vorbellix::calendar::google
