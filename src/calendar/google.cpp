/*
 * Signs Google accounts in through the browser and brings their calendars and events into
 * per-account cached state. A refresh takes an access token from memory or gets one with the
 * stored refresh token, lists the calendars when that is due, then reads those not hidden, from a
 * sync cursor or over a time window, into delta changes. Refresh tokens, client ids and a user's
 * own client secret rest in the secret store, access tokens in the provider's cache, and the names
 * of connected accounts in the settings. Connecting stores the secrets before the account enters
 * the settings, because a later refresh starts from them.
 */
#include "calendar/google.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include "calendar/clients.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/runtime.hpp"
#include "core/try.hpp"
#include "i18n/locales.hpp"
#include "settings/account.hpp"
#include "secrets/keychain.hpp"
#include "text/white_space.hpp"

#ifndef VX_GOOGLE_CLIENT_ID
#define VX_GOOGLE_CLIENT_ID ""
#endif
#ifndef VX_GOOGLE_CLIENT_SECRET
#define VX_GOOGLE_CLIENT_SECRET ""
#endif

namespace vorbellix::calendar::google {

namespace {

using core::json::Json;

constexpr std::string_view kGoogleTarget = "vorbellix_lib::calendar::google";
// Log target of the connect command; the other log lines here go out under kGoogleTarget.
constexpr std::string_view kCommandsTarget = "vorbellix_lib::meeting::commands";
constexpr std::string_view kScope = "https://www.googleapis.com/auth/calendar.readonly";
// Refresh token of the older Gmail connection. The code here reads it in order to retire it and
// stores nothing under this name.
constexpr std::string_view kGmailToken = "gmail.refresh_token";
// One item for the secret of a user's own client, not one per account, so it may be deleted only
// when no connected account is left.
constexpr std::string_view kGmailSecret = "gmail.client_secret";
// Pages of one read at most: 2,500 events each, far beyond any calendar's window.
constexpr std::size_t kMaxPages = 1000;

// The name is also a prefix: the refresh token lies under it, and the id of the client that got
// the token under the same name plus ".client". For the account "work" these are
// google.calendar.work and google.calendar.work.client.
std::string token_item(const std::string& account) { return fmt::format("google.calendar.{}", account); }

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// False for any id when the build has no client, so each id then counts as the user's own.
bool is_builtin_id(const Context& ctx, const std::string& id) { return ctx.builtin && ctx.builtin->id == id; }

// The calendar list, the colours and the primary calendar are fetched through this too, so they
// are sent with the same answer kind as a page of events.
net::Result<net::Response> google_get(const std::string& url, const std::string& access_token) {
  return send_bounded(net::Request::get(url).bearer(access_token), net::AnswerKind::CalendarPage);
}

// The cursor is opaque text from Google and may hold characters that mean something in a query, so
// it has to be encoded.
std::string sync_query(const std::string& cursor) { return "syncToken=" + url_encode(cursor); }

}  // namespace

Endpoints builtin_endpoints() {
  return Endpoints{"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
                   "https://oauth2.googleapis.com/revoke", "https://www.googleapis.com/calendar/v3"};
}

Endpoints endpoints_at(std::string_view root) {
  const std::string r(root);
  return Endpoints{r + "/o/oauth2/v2/auth", r + "/token", r + "/revoke", r + "/calendar/v3"};
}

Endpoints configured_endpoints() {
  if (auto root = settings::service_root_from_env("VX_GOOGLE_BASE")) return endpoints_at(*root);
  return builtin_endpoints();
}

// A setting made of blanks counts as empty after the trim. Half a client is no use, since the
// token requests send both id and secret.
std::optional<Client> build_client() {
  Client c{trimmed(VX_GOOGLE_CLIENT_ID), trimmed(VX_GOOGLE_CLIENT_SECRET)};
  if (c.id.empty() || c.secret.empty()) return std::nullopt;
  return c;
}

// Callers treat none differently: access_token falls back to the default client, while
// retire_gmail_connection takes it as unknown and does not revoke on the strength of it.
std::optional<std::string> read_client_item(const Context& ctx, const std::string& name) {
  auto v = secrets::keychain::get(*ctx.secrets, name + ".client");
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::string> client_identity(const Context& ctx, const std::string& client_id) {
  // connect does not store the built-in secret, so it has to be answered here, before the store is
  // asked.
  if (is_builtin_id(ctx, client_id)) return ctx.builtin->secret;
  auto v = secrets::keychain::get(*ctx.secrets, std::string(kGmailSecret));
  if (!v) return std::nullopt;
  return *v;
}

// Both ends are Unix milliseconds and are written in UTC, so the query does not depend on the
// user's time zone: 0 stands for the start of 1 January 1970 UTC.
std::string window_query(std::int64_t start_ms, std::int64_t end_ms) {
  const auto text = [](std::int64_t ms) {
    return core::rfc3339::format_utc(core::rfc3339::Instant(std::chrono::milliseconds(ms)));
  };
  return fmt::format("timeMin={}&timeMax={}", url_encode(text(start_ms)), url_encode(text(end_ms)));
}

// Follows the pages until one has no next-page token and gives back either the whole read or an
// error. Changes gathered before a failing page are dropped with it, so no cursor is handed out
// for a partial read.
delta::ReadResult read_events(const Context& ctx, const ReadContext& read, const std::string& query) {
  // singleEvents=true has Google expand a recurring series into its instances, and
  // event_from_google works on such instances. The text is kept whole because the following pages
  // must be asked for with the same parameters.
  const std::string first = fmt::format("{}/calendars/{}/events?singleEvents=true&maxResults=2500&{}",
                                        ctx.endpoints.api, url_encode(read.calendar.id), query);
  delta::DeltaRead out;
  std::string url = first;
  // Page tokens already followed. Google sending one again would lead round the same pages until
  // the limit, so the repeat ends the read at once.
  std::set<std::string> page_tokens;
  for (std::size_t page = 0;; ++page) {
    // Pages count from 0: with a limit of 1000, pages 0 to 999 are fetched and the check stops the
    // request after them.
    if (page >= kMaxPages) return delta::DeltaError::failed("Google's event pages did not come to an end");
    auto answer = google_get(url, read.access_token);
    if (!answer) {
      // Google answers 410 when it no longer accepts a sync token. It is reported as its own kind
      // of error, so that the caller can tell a cursor to give up from a plain failure.
      if (answer.error().kind == net::HttpErrorKind::Status && answer.error().status == 410)
        return delta::DeltaError::expired();
      return delta::DeltaError::failed(answer.error().message());
    }
    // An undecodable page fails the read instead of being skipped: the later cursor would stand
    // past its changes, and they would not be sent again.
    auto events = decode_events(answer->body);
    if (!events) return delta::DeltaError::failed(events.error().message());
    for (auto& item : events->items)
      out.changes.push_back(
          event_from_google(std::move(item), read.account, read.calendar, read.colours, read.link_rules, read.zone));
    if (events->next_page_token) {
      if (!page_tokens.insert(*events->next_page_token).second)
        return delta::DeltaError::failed("Google sent the same page of events again");
      // Built from the first address and not from the last one, so that the page tokens do not
      // pile up in it.
      url = first + "&pageToken=" + url_encode(*events->next_page_token);
      continue;
    }
    // Google puts the sync token on the last page. The field is optional in the decoder, so a
    // completed read may still have no cursor.
    out.cursor = std::move(events->next_sync_token);
    return out;
  }
}

namespace {

// The account's access token: the cached one while usable, else one got with the stored refresh
// token and the client the account was connected with.
std::expected<std::string, std::string> access_token(const Context& ctx, TokenCache& token_cache,
                                                     const std::string& default_client_id,
                                                     const std::string& account) {
  // A hit needs neither the secret store nor the network.
  if (auto cached = token_cache.usable(account)) return std::move(*cached);
  auto refresh_token = secrets::keychain::get(*ctx.secrets, token_item(account));
  // A store that cannot be read gives the same message as an account without a token.
  if (!refresh_token) return std::unexpected(fmt::format("{} is not connected", account));
  // A refresh token works only with the client it was issued to. The id stored at sign-in
  // therefore goes before the default, which may belong to another client by now.
  const std::string client_id = read_client_item(ctx, token_item(account)).value_or(default_client_id);
  const auto secret = client_identity(ctx, client_id);
  if (!secret) return std::unexpected(std::string("the Google client's secret is missing"));
  auto tokens = VX_TRY(refresh_tokens(ctx.endpoints.token,
                                      {{"refresh_token", *refresh_token},
                                       {"client_id", client_id},
                                       {"client_secret", *secret},
                                       {"grant_type", "refresh_token"}},
                                      "Google"));
  // The return below moves the string away, so the cache has to get it first.
  token_cache.put(account, tokens.access_token, tokens.expires_in);
  return std::move(tokens.access_token);
}

// The account's calendars listed again (those it may only see as busy left out), with the event
// colours and the sources; the reads of calendars gone are dropped.
std::expected<void, std::string> list_calendars(Clients& clients, const std::string& access,
                                                const std::string& account, AccountCache& state) {
  const Context& ctx = clients.google.context;
  // The list must be fetched and decoded before anything in the state changes; a failure in either
  // step returns with the old calendars still in place.
  auto list_answer = VX_TRY_AS(google_get(ctx.endpoints.api + "/users/me/calendarList", access), core::message_of);
  auto list = VX_TRY_AS(decode_calendar_list(list_answer.body), core::message_of);
  // Colours are not essential: if they cannot be fetched or decoded, the listing goes on with
  // those of an earlier read.
  if (auto colours_answer = google_get(ctx.endpoints.api + "/colors", access)) {
    if (auto colours = decode_colors(colours_answer->body)) state.event_colors = std::move(colours->event);
  }
  state.calendars.clear();
  for (auto& entry : list.items)
    if (entry.access_role != "freeBusyReader") state.calendars.push_back(std::move(entry));
  // Built from the calendars just kept, so both lists match in content and order. The id must have
  // the same form as in read_calendars, which compares it with the hidden ones, and as calendar_id
  // in event_from_google.
  state.sources.clear();
  for (const auto& c : state.calendars)
    state.sources.push_back(CalendarSource{fmt::format("google:{}:{}", account, c.id), calendar_title(c), "google",
                                           account, c.background_color, false});
  // Gets the state alone, so the new list has to be in it by now.
  delta::drop_unlisted_deltas(state);
  // Set last, so that a listing that fails on the way is not recorded as done.
  state.listed_at = clients.clock->steady();
  return {};
}

// Each shown calendar read: from its sync token where it may be used, else its window whole.
void read_calendars(Clients& clients, const std::string& access, const std::string& account,
                    const std::vector<std::string>& hidden, bool fresh, AccountCache& state) {
  const Context& ctx = clients.google.context;
  TokenCache& token_cache = clients.google.tokens;
  // Taken once, so that the calendars of one pass are read against the same moment.
  const std::int64_t now_ms = clients.clock->now_ms();
  for (const auto& calendar : state.calendars) {
    const std::string source_id = fmt::format("google:{}:{}", account, calendar.id);
    // Skipped before its entry is looked up, so what was read of a calendar before it was hidden
    // is left as it is.
    if (std::ranges::find(hidden, source_id) != hidden.end()) continue;
    auto& entry = delta::calendar_entry(state, calendar.id);
    // Token, calendar and colours are copied into the context, but the link rules and the time
    // zone are held by reference and must outlive the read.
    const ReadContext read{access, account, calendar, state.event_colors, clients.link_rules, *clients.zone};
    // The lambdas capture locals of this turn of the loop by reference, so they must not be kept
    // after read_calendar returns.
    delta::CalendarReaders readers{
        .since = [&](const std::string& cursor) { return read_events(ctx, read, sync_query(cursor)); },
        .window = [&](std::int64_t start, std::int64_t end) { return read_events(ctx, read, window_query(start, end)); },
        .expired_on_full_read = "the sync token has expired",
        .on_failure =
            [&](const std::string& text) {
              // The failure arrives as text, so a 401 in it is taken as a refused access token.
              // Dropping the cached one makes the next refresh fetch another; the calendars left
              // in this pass still go out with the token they were given.
              if (text.find("401") != std::string::npos) token_cache.drop(account);
              core::log::warn(kGoogleTarget, "google calendar: a calendar of {} could not be read: {}", account, text);
            },
    };
    delta::read_calendar(entry, fresh, now_ms, readers);
  }
}

}  // namespace

// Works on its own copy of the state and returns it on success; a failed token or listing gives
// back just the message, with no half-changed state. A calendar that cannot be read is not such a
// failure: it is logged, and the account still returns with its last error cleared.
std::expected<AccountCache, std::string> refresh_account(Clients& clients, AccountCache state,
                                                         const std::string& default_client_id,
                                                         const std::string& account,
                                                         const std::vector<std::string>& hidden, bool fresh) {
  const std::string access =
      VX_TRY(access_token(clients.google.context, clients.google.tokens, default_client_id, account));
  // The event reads below walk state.calendars, so a due listing has to come first.
  if (delta::list_due(fresh, state.listed_at, clients.clock->steady()))
    VX_TRY(list_calendars(clients, access, account, state));
  read_calendars(clients, access, account, hidden, fresh, state);
  state.last_error.reset();
  return state;
}

// The client id is a fallback for accounts without a stored one; an account's own stored id goes
// before it in access_token.
void refresh_accounts(Clients& clients, const std::string& client_id, const std::vector<std::string>& list,
                      const std::vector<std::string>& hidden, bool fresh) {
  clients.google.refresh_accounts(list, kGoogleTarget, "google", [&](AccountCache copy, const std::string& account) {
    return refresh_account(clients, std::move(copy), client_id, account, hidden, fresh);
  });
}

// Runs the OAuth authorization-code flow with PKCE: listen on the loopback address, open the
// browser, trade the code for tokens, then ask for the primary calendar. Nothing is stored until
// all of that has succeeded, so an abandoned sign-in leaves no trace in the secret store.
std::expected<std::string, std::string> connect(Provider& google, const std::string& client_id,
                                                const std::string& client_secret, const std::string& page) {
  const Context& ctx = google.context;
  const std::string state = new_state();
  // Bound before the browser opens, so that the redirect finds a listener, and before redirect_uri
  // is built, because that needs the port.
  auto waiter = VX_TRY(RedirectWait::bind_loopback(state, page));
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}", waiter->port());
  // The browser's address carries the challenge alone; the verifier goes out later with the code
  // and proves that both requests come from the same sign-in.
  const PkcePair pkce = new_pkce_pair();
  // access_type=offline asks for a refresh token, and prompt=consent makes Google give one again
  // to a user who agreed before. Without them a repeated sign-in could end at the refresh_token
  // check below.
  const std::vector<std::pair<std::string_view, std::string>> pairs{
      {"client_id", client_id},         {"redirect_uri", redirect_uri},    {"response_type", "code"},
      {"scope", std::string(kScope)},   {"code_challenge", pkce.challenge}, {"code_challenge_method", "S256"},
      {"access_type", "offline"},       {"prompt", "consent"},             {"state", state},
  };
  std::string url = ctx.endpoints.auth + "?";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) url += '&';
    url += fmt::format("{}={}", pairs[i].first, url_encode(pairs[i].second));
  }
  VX_TRY_AS(ctx.opener->open(url), core::message_of);
  auto redirect = waiter->wait_for_redirect(ctx.redirect_wait);
  // Let go before the result is looked at, so the listener ends after a failed or timed-out wait
  // too.
  waiter.reset();
  const std::string code = VX_TRY(std::move(redirect));

  // redirect_uri must be the same text as in the browser's address, or Google refuses the code.
  auto answer = send_bounded(form_post(ctx.endpoints.token, {{"code", code},
                                                              {"client_id", client_id},
                                                              {"client_secret", client_secret},
                                                              {"code_verifier", pkce.verifier},
                                                              {"grant_type", "authorization_code"},
                                                              {"redirect_uri", redirect_uri}}),
                             net::AnswerKind::SignInToken);
  if (!answer) {
    const auto& e = answer.error();
    // A status from 400 to 599 means that Google answered and said no; other failures, such as a
    // lost connection, keep their plain message.
    if (e.kind == net::HttpErrorKind::Status && e.status >= 400 && e.status <= 599)
      return std::unexpected(fmt::format("Google refused the sign-in: {}", e.message()));
    return std::unexpected(e.message());
  }
  auto tokens = decode_tokens(answer->body);
  if (!tokens) return std::unexpected(tokens.error().message());
  if (!tokens->refresh_token)
    return std::unexpected(std::string(
        "Google gave no refresh token; remove the app's access in your Google account and connect again"));

  auto primary_answer = VX_TRY_AS(google_get(ctx.endpoints.api + "/calendars/primary", tokens->access_token), core::message_of);
  auto primary = VX_TRY_AS(decode_primary(primary_answer.body), core::message_of);
  // The primary calendar's id is the account's name from here on: in the secret store, the token
  // cache and the settings.
  const std::string& account = primary.id;

  // Stored before the refresh token, so that a failure here does not leave a token whose client
  // secret is missing.
  if (!is_builtin_id(ctx, client_id))
    VX_TRY_AS(secrets::keychain::set(*ctx.secrets, std::string(kGmailSecret), client_secret), secrets::keychain::error_text);
  // Without this item the account could not be refreshed, so a failure ends the sign-in. The
  // client id stored next may fail quietly, since access_token has a default for it.
  VX_TRY_AS(secrets::keychain::set(*ctx.secrets, token_item(account), *tokens->refresh_token),
            secrets::keychain::error_text);
  (void)secrets::keychain::set(*ctx.secrets, token_item(account) + ".client", client_id);
  // Spares the refresh that follows a sign-in another token request while this token is usable.
  google.tokens.put(account, tokens->access_token, tokens->expires_in);
  return account;
}

// Best effort: the answer is dropped, so callers go on to delete their copy whether or not Google
// took the request.
void revoke(const Context& ctx, const std::string& token) {
  (void)send_bounded(form_post(ctx.endpoints.revoke, {{"token", token}}), net::AnswerKind::SignInToken);
}

// Removes the older token here in any case, but revokes it at Google only when no connected
// account can lose by it. Revoking a token ends the user's whole grant to that client, so an
// account connected through the same client would be cut off too.
void retire_gmail_connection(const Context& ctx, const std::vector<std::string>& list) {
  auto older = secrets::keychain::get(*ctx.secrets, std::string(kGmailToken));
  if (!older) return;
  const auto older_client = read_client_item(ctx, std::string(kGmailToken));
  std::vector<std::optional<std::string>> clients;
  // One entry per account, none where its client is not known; a single unknown is enough to hold
  // back the revocation below.
  for (const auto& account : list) clients.push_back(read_client_item(ctx, token_item(account)));
  // With the older client A, accounts on B and C allow the revocation; accounts on B and A, or on
  // B and an unknown client, do not.
  bool revoked = false;
  // No account depends on the grant, so the older client need not be known; the other branch
  // requires it.
  if (list.empty()) {
    revoked = true;
  } else if (older_client && std::ranges::all_of(clients, [&](const auto& c) { return c && *c != *older_client; })) {
    revoked = true;
  }
  if (revoked) revoke(ctx, *older);
  (void)secrets::keychain::del(*ctx.secrets, std::string(kGmailToken) + ".client");
  // If this delete fails the item stays, and the next call takes the retirement up again.
  const bool removed = secrets::keychain::del(*ctx.secrets, std::string(kGmailToken)).has_value();
  // Accounts connected with the user's own client still refresh with this secret, so it goes only
  // when there are none.
  if (list.empty()) (void)secrets::keychain::del(*ctx.secrets, std::string(kGmailSecret));
  core::log::info(kGoogleTarget, "gmail: the connection briefs used is retired (revoked at Google: {}, removed here: {})",
                  revoked, removed);
}

void spawn_retire_gmail_connection(std::shared_ptr<const Clients> clients) {
  // Without the list of connected accounts every account would count as gone: nothing is retired.
  if (!clients->google.context.connected_accounts) return;
  // The task holds its own shared pointer, so the clients live until it ends.
  core::Runtime::global().spawn([clients] {
    const Context& ctx = clients->google.context;
    // None and an empty list differ: none means the settings could not be read and nothing is
    // retired, while empty means no account is connected and the older token is revoked.
    if (const auto list = ctx.connected_accounts()) retire_gmail_connection(ctx, *list);
  });
}

// Chooses the client, signs in, fills the cache and then writes the account to the settings. A
// failed choice or sign-in returns before the settings are touched.
std::expected<settings::Settings, std::string> connect_command(Clients& clients, const CommandServices& svc,
                                                               std::optional<std::string> client_id_arg,
                                                               std::optional<std::string> client_secret_arg) {
  const Context& ctx = clients.google.context;
  const std::string given_id = trimmed(client_id_arg.value_or(""));
  const std::string given_secret = trimmed(client_secret_arg.value_or(""));
  Client in_use;
  // Without an id the built-in client is used and a secret given alone is ignored. An id with a
  // secret is taken as given, and an id alone uses the secret already known, so connecting again
  // does not need it typed again.
  if (given_id.empty()) {
    if (!ctx.builtin) return std::unexpected(std::string("this build has no Google client of its own; give yours"));
    in_use = *ctx.builtin;
  } else if (!given_secret.empty()) {
    in_use = Client{given_id, given_secret};
  } else {
    auto secret = client_identity(ctx, given_id);
    if (!secret) return std::unexpected(std::string("the client secret is needed the first time"));
    in_use = Client{given_id, std::move(*secret)};
  }

  // The settings from before the sign-in serve for the page's language and the refresh, not for
  // the list that is stored at the end.
  const settings::Settings snapshot = svc.snapshot();
  const std::string_view language = i18n::interface_language(snapshot);
  const std::string page = connected_page(language, i18n::native_texts(language).calendar_connected);
  const std::string account = VX_TRY(connect(clients.google, in_use.id, in_use.secret, page));
  core::log::info(kCommandsTarget, "google calendar: an account connected");

  std::vector<std::string> list = snapshot.notetaker.google_calendars;
  if (std::ranges::find(list, account) == list.end()) list.push_back(account);
  // The account is not in the settings yet, so it is refreshed from the local list. No result
  // comes back, so a failed refresh does not undo the connection.
  refresh_accounts(clients, in_use.id, list, snapshot.notetaker.hidden_calendars, false);

  const bool own_client = !is_builtin_id(ctx, in_use.id);
  // The list is read again under the settings lock: an account connected or disconnected meanwhile
  // (the sign-in waits for minutes) keeps its place or stays gone.
  return svc.change([&](const settings::Settings& held) {
    // If a was connected at the start and c was added while b signed in, the held list is a, c and
    // the stored one a, c, b; the snapshot's list would have lost c.
    std::vector<std::string> now = held.notetaker.google_calendars;
    if (std::ranges::find(now, account) == now.end()) now.push_back(account);
    Json notetaker = Json::object();
    notetaker["google_calendars"] = now;
    if (own_client) notetaker["gmail_client_id"] = in_use.id;
    return Json{{"notetaker", std::move(notetaker)}};
  });
}

// Revokes while the token can still be read, then clears the cache and the store, and changes the
// settings last. If the token cannot be deleted the command stops there, so the account stays
// listed and can be disconnected again.
std::expected<settings::Settings, std::string> disconnect_command(Provider& google, const CommandServices& svc,
                                                                  const std::string& account) {
  if (auto token = secrets::keychain::get(*google.context.secrets, token_item(account))) revoke(google.context, *token);
  google.forget(account);
  (void)secrets::keychain::del(*google.context.secrets, token_item(account) + ".client");
  VX_TRY_AS(secrets::keychain::del(*google.context.secrets, token_item(account)), secrets::keychain::error_text);
  // Set inside the callback from the list held at that moment, and read after change returns.
  bool emptied = false;
  auto changed = svc.change([&](const settings::Settings& held) {
    std::vector<std::string> now = held.notetaker.google_calendars;
    std::erase(now, account);
    emptied = now.empty();
    return Json{{"notetaker", Json{{"google_calendars", now}}}};
  });
  // The secret goes with the last account, and only after the settings change succeeded; otherwise
  // an account still listed could be left without it.
  if (changed && emptied) (void)secrets::keychain::del(*google.context.secrets, std::string(kGmailSecret));
  return changed;
}

}  // namespace vorbellix::calendar::google
