/*
 * Signs in to a Microsoft account and keeps a cache of its calendars and events read from
 * Microsoft Graph. The connect path gets a code through a loopback redirect, trades it for tokens,
 * stores the refresh token in the keychain and adds the account to the settings. A refresh then
 * obtains an access token, lists the calendars when that is due, and reads each shown calendar
 * page by page into changes and a cursor for the next read. Disconnecting removes the cache, the
 * keychain item and the settings entry under the provider's refresh lock. The token cache is
 * shared by signing in, refreshing and failed reads.
 */
#include "calendar/outlook.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "calendar/clients.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "core/try.hpp"
#include "i18n/locales.hpp"
#include "settings/account.hpp"
#include "secrets/keychain.hpp"
#include "text/white_space.hpp"

#ifndef VX_OUTLOOK_CLIENT_ID
#define VX_OUTLOOK_CLIENT_ID ""
#endif

namespace vorbellix::calendar::outlook {

namespace {

namespace cj = core::json;

// The log targets are fixed text and do not follow the C++ namespace, so moving code leaves the
// log lines' targets unchanged.
constexpr std::string_view kOutlookTarget = "vorbellix_lib::calendar::outlook";
constexpr std::string_view kCommandsTarget = "vorbellix_lib::meeting::commands";
constexpr std::string_view kExpiredText = "the sync token has expired";
// Pages of one read at most: 100 events each, far beyond any calendar's window.
constexpr std::size_t kMaxPages = 1000;

// Two addresses belong together only when all three parts are equal; the path plays no part.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view address) {
  // Texts another parser could read differently are not followed at all.
  if (std::ranges::any_of(address, [](char c) {
        return c == '\\' || static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7f;
      }))
    return std::nullopt;
  auto u = core::url::parse(address);
  if (!u || !u->has_authority || u->has_userinfo || u->host.empty()) return std::nullopt;
  if (u->scheme != "https" && u->scheme != "http") return std::nullopt;
  return Origin{u->scheme, u->host, u->port.value_or(u->scheme == "https" ? 443 : 80)};
}

bool is_absolute(std::string_view link) {
  const auto colon = link.find(':');
  const auto slash = link.find('/');
  return colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash);
}

// The address a link stands for: an absolute one as it is, anything else under the Graph root.
std::string address_of(const Endpoints& endpoints, std::string_view link) {
  if (is_absolute(link)) return std::string(link);
  return endpoints.graph + std::string(link);
}

net::Request graph_get(const std::string& url, const std::string& access_token) {
  auto r = net::Request::get(url).bearer(access_token);
  return r;
}

// Used for event pages only. The first preference asks for event times in UTC, the second for
// pages of 100, the size that kMaxPages reckons with.
net::Request event_get(const std::string& url, const std::string& access_token) {
  auto r = graph_get(url, access_token);
  r.header("Prefer", "outlook.timezone=\"UTC\"");
  r.header("Prefer", "odata.maxpagesize=100");
  return r;
}

std::string utc_text(std::int64_t ms) {
  // Floor rounds toward the earlier second on both sides of the epoch: 1500 ms gives
  // 1970-01-01T00:00:01Z and -1 ms gives 1969-12-31T23:59:59Z.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(std::chrono::sys_time<std::chrono::milliseconds>(
      std::chrono::milliseconds(ms)));
  return date::format("%FT%TZ", seconds);
}

// The same text names a source in list_calendars and is looked up among the hidden calendars in
// read_calendars. Changing its form would make hidden calendars stored in the settings show again.
std::string source_id(const std::string& account, const Calendar& c) {
  return fmt::format("outlook:{}:{}", account, c.id);
}

struct Me {
  std::optional<std::string> mail;
  std::optional<std::string> user_principal_name;
};

// Neither key is required, so an answer that lacks both still decodes; account_name and its caller
// deal with the gap.
cj::De<Me> decode_me(std::string_view body) {
  const auto v = VX_TRY(cj::parse_unique_keys(body));
  if (!v.is_object()) return std::unexpected(cj::invalid_type(v, "struct Me"));
  const auto text = [](const cj::Json& j) { return cj::read_optional<std::string>(j, cj::read_string); };
  static const cj::Field<Me> fields[] = {
      cj::field("mail", false, &Me::mail, text),
      cj::field("userPrincipalName", false, &Me::user_principal_name, text),
  };
  return cj::read_struct<Me>(v, "Me", fields, Me{});
}

bool says_401(const std::string& text) { return text.find("401") != std::string::npos; }

}  // namespace

Endpoints builtin_endpoints() {
  return Endpoints{"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
                   "https://login.microsoftonline.com/common/oauth2/v2.0/token", "https://graph.microsoft.com/v1.0"};
}

// Takes the root without a trailing slash, since each path appended here begins with one.
Endpoints endpoints_at(std::string_view root) {
  const std::string r(root);
  return Endpoints{r + "/common/oauth2/v2.0/authorize", r + "/common/oauth2/v2.0/token", r + "/v1.0"};
}

Endpoints configured_endpoints() {
  // An override moves all three addresses together, and on_graph then measures page links against
  // the overridden root as well.
  if (auto root = settings::service_root_from_env("VX_MICROSOFT_BASE")) return endpoints_at(*root);
  return builtin_endpoints();
}

std::optional<std::string> build_client_id() {
  std::string id(text::trim(VX_OUTLOOK_CLIENT_ID));
  if (id.empty()) return std::nullopt;
  return id;
}

// Signing in, renewing and disconnecting must all use this name, or a stored refresh token would
// no longer be found or removed.
std::string token_item(const std::string& account) { return fmt::format("outlook.calendar.{}", account); }

// A relative link passes, since address_of puts it under the Graph root. If either address cannot
// be parsed the answer is false, so two unreadable addresses never count as equal.
bool on_graph(const Endpoints& endpoints, std::string_view link) {
  const auto root = origin_of(endpoints.graph);
  const auto target = origin_of(address_of(endpoints, link));
  return root && target && *root == *target;
}

// The result is a path that read_delta completes with the Graph root. The times are encoded too,
// so 2024-05-01T00:00:00Z goes out as 2024-05-01T00%3A00%3A00Z.
std::string full_read_path(const std::string& calendar_id, std::int64_t start_ms, std::int64_t end_ms) {
  return fmt::format("/me/calendars/{}/calendarView/delta?startDateTime={}&endDateTime={}", url_encode(calendar_id),
                     url_encode(utc_text(start_ms)), url_encode(utc_text(end_ms)));
}

// The same window without change tracking. Its parameters name the page size and the event fields
// directly in the address.
std::string plain_read_path(const std::string& calendar_id, std::int64_t start_ms, std::int64_t end_ms) {
  return fmt::format("/me/calendars/{}/calendarView?startDateTime={}&endDateTime={}&$top=100&$select={}",
                     url_encode(calendar_id), url_encode(utc_text(start_ms)), url_encode(utc_text(end_ms)),
                     kEventSelect);
}

// Follows the pages from `link`, which may be a path built here or a full address saved from an
// earlier read. The changes are returned only once the last page has been read; a failure on a
// later page discards those already gathered, so no caller sees half a read with a cursor.
delta::ReadResult read_delta(const Context& ctx, const ReadContext& read, const std::string& link) {
  delta::DeltaRead out;
  std::string next = link;
  std::set<std::string> seen;
  for (std::size_t page = 0;; ++page) {
    // Pages 0 to 999 are fetched; needing one more fails the read instead of letting it run on.
    if (page >= kMaxPages) return delta::DeltaError::failed("Outlook's event pages did not come to an end");
    // This must come before the request, because event_get attaches the access token and a next
    // link is whatever the last answer said.
    if (!on_graph(ctx.endpoints, next))
      return delta::DeltaError::failed("Outlook pointed to a page outside Microsoft Graph");
    const std::string url = address_of(ctx.endpoints, next);
    // The full address is remembered, so a relative and an absolute spelling of one page count as
    // the same and a circle of links ends at its first repeat.
    if (!seen.insert(url).second) return delta::DeltaError::failed("Outlook sent the same page of events again");
    auto answer = send_bounded(event_get(url, read.access_token), net::AnswerKind::CalendarPage);
    if (!answer) {
      // Graph answers 410 when it no longer accepts a sync token. It is kept apart from other
      // failures because the remedy is a new full read, not another try with the same cursor.
      if (answer.error().kind == net::HttpErrorKind::Status && answer.error().status == 410)
        return delta::DeltaError::expired();
      return delta::DeltaError::failed(answer.error().message());
    }
    auto events = decode_event_page(answer->body);
    if (!events) return delta::DeltaError::failed(events.error().message());
    for (auto& e : events->value) out.changes.push_back(change_from_event(std::move(e), read.account, read.calendar, read.link_rules, read.zone));
    // A next link takes precedence: a delta link on the same page would be ignored until the last
    // page is reached.
    if (events->next_link) {
      next = std::move(*events->next_link);
      continue;
    }
    // The cursor is checked before it is handed out, since a later read starts from it. Without a
    // delta link the read still succeeds, with an empty cursor.
    if (events->delta_link && !on_graph(ctx.endpoints, *events->delta_link))
      return delta::DeltaError::failed("Outlook pointed to a page outside Microsoft Graph");
    out.cursor = std::move(events->delta_link);
    return out;
  }
}

namespace {

// The account's access token: the cached one while usable, else one got with the stored refresh
// token, whose successor, when the service sends one, is stored in its place.
std::expected<std::string, std::string> access_token(const Context& ctx, TokenCache& token_cache,
                                                     const std::string& client_id, const std::string& account) {
  // The keychain and the token endpoint are touched only when the cache has no token with more
  // than a minute left.
  if (auto cached = token_cache.usable(account)) return std::move(*cached);
  auto stored = secrets::keychain::get(*ctx.secrets, token_item(account));
  if (!stored) return std::unexpected(fmt::format("{} is not connected", account));
  auto tokens = VX_TRY(refresh_tokens(ctx.endpoints.token,
                                      {{"client_id", client_id},
                                       {"scope", std::string(kScope)},
                                       {"refresh_token", *stored},
                                       {"grant_type", "refresh_token"}},
                                      "Microsoft"));
  // A failed store keeps the older token, which the service still takes for a while.
  if (tokens.refresh_token && *tokens.refresh_token != *stored)
    (void)secrets::keychain::set(*ctx.secrets, token_item(account), *tokens.refresh_token);
  // Reached only after a successful renewal, so a refused one leaves nothing new in the cache.
  token_cache.put(account, tokens.access_token, tokens.expires_in);
  return std::move(tokens.access_token);
}

// The account's calendars listed again, with their sources; the reads of calendars gone are dropped.
std::expected<void, std::string> list_calendars(Clients& clients, const std::string& access,
                                                const std::string& account, AccountCache& state) {
  const Context& ctx = clients.outlook.context;
  auto answer = send_bounded(graph_get(ctx.endpoints.graph + "/me/calendars?$select=id,name,hexColor", access),
                             net::AnswerKind::CalendarPage);
  if (!answer) return std::unexpected(answer.error().message());
  // The new list is decoded completely before the state is touched, so a bad answer leaves the
  // earlier calendars and sources as they were.
  auto list = VX_TRY_AS(decode_calendar_page(answer->body), core::message_of);
  state.calendars = std::move(list.value);
  state.sources.clear();
  for (const auto& c : state.calendars)
    state.sources.push_back(
        CalendarSource{source_id(account, c), c.name.value_or(""), "outlook", account, calendar_colour(c), false});
  // Must follow the assignment of the new list, which is what decides the calendars that are gone.
  delta::drop_unlisted_deltas(state);
  // Set last, so a listing that failed stays due. The steady clock keeps a change of the system
  // time from hastening or delaying the next one.
  state.listed_at = clients.clock->steady();
  return {};
}

// Each shown calendar read: by its change tracking where it has one, else whole.
void read_calendars(Clients& clients, const std::string& access, const std::string& account,
                    const std::vector<std::string>& hidden, bool fresh, AccountCache& state) {
  const Context& ctx = clients.outlook.context;
  TokenCache& token_cache = clients.outlook.tokens;
  // Taken once, so all the account's calendars are read for the same moment even when the reads
  // take long.
  const std::int64_t now_ms = clients.clock->now_ms();
  for (const auto& calendar : state.calendars) {
    // A hidden calendar costs no request, and its entry in the state is left alone.
    if (std::ranges::find(hidden, source_id(account, calendar)) != hidden.end()) continue;
    auto& entry = delta::calendar_entry(state, calendar.id);
    const ReadContext read{access, account, calendar, clients.link_rules, *clients.zone};
    // Dropping the token affects the next refresh, which then has to renew it; the calendars left
    // in this loop still use the `access` they were given. The failure is logged and the loop goes
    // on.
    const auto on_failure = [&](const std::string& text) {
      if (says_401(text)) token_cache.drop(account);
      core::log::warn(kOutlookTarget, "outlook calendar: a calendar of {} could not be read: {}", account, text);
    };
    // Two ways to read one calendar: `since` goes on from a saved cursor, `window` reads a span of
    // time from the start.
    delta::CalendarReaders readers{
        .since = [&](const std::string& cursor) { return read_delta(ctx, read, cursor); },
        .window =
            [&](std::int64_t start, std::int64_t end) -> delta::ReadResult {
          auto full = read_delta(ctx, read, full_read_path(calendar.id, start, end));
          // Any failure of the tracked read leads to the plain one, not just an expired token, so
          // a calendar without change tracking still shows its events. The result of the second
          // read stands, whether it succeeded or not.
          if (std::holds_alternative<delta::DeltaRead>(full)) return full;
          const auto& err = std::get<delta::DeltaError>(full);
          core::log::info(kOutlookTarget, "outlook calendar: no change tracking for a calendar of {} ({}); reading it whole",
                          account, err.kind == delta::DeltaError::Kind::Expired ? std::string(kExpiredText) : err.text);
          return read_delta(ctx, read, plain_read_path(calendar.id, start, end));
        },
        .expired_on_full_read = std::string(kExpiredText),
        .on_failure = on_failure,
    };
    delta::read_calendar(entry, fresh, now_ms, readers);
  }
}

}  // namespace

// Works on its own copy of the state and returns it only on success, so a failed renewal or
// listing leaves the caller's cache intact. A calendar that could not be read does not fail the
// refresh.
std::expected<AccountCache, std::string> refresh_account(Clients& clients, AccountCache state,
                                                         const std::string& client_id, const std::string& account,
                                                         const std::vector<std::string>& hidden, bool fresh) {
  const std::string access = VX_TRY(access_token(clients.outlook.context, clients.outlook.tokens, client_id, account));
  if (delta::list_due(fresh, state.listed_at, clients.clock->steady()))
    VX_TRY(list_calendars(clients, access, account, state));
  // Comes after the listing because it walks state.calendars; on a first refresh that list would
  // otherwise be empty.
  read_calendars(clients, access, account, hidden, fresh, state);
  state.last_error.reset();
  return state;
}

void refresh_accounts(Clients& clients, const std::string& client_id, const std::vector<std::string>& list,
                      const std::vector<std::string>& hidden, bool fresh) {
  // The copy is moved into refresh_account, so nothing fetched shows in the provider's cache until
  // the call has returned.
  clients.outlook.refresh_accounts(list, kOutlookTarget, "outlook", [&](AccountCache copy, const std::string& account) {
    return refresh_account(clients, std::move(copy), client_id, account, hidden, fresh);
  });
}

std::optional<std::string> account_name(const std::optional<std::string>& mail,
                                        const std::optional<std::string>& user_principal_name) {
  // A mail of blanks counts as missing and gives way to the principal name. The result is still
  // empty when mail is unusable and there is no principal name.
  if (mail && !text::is_blank(*mail)) return mail;
  return user_principal_name;
}

// Runs a whole sign-in and returns the account's name. The keychain and the token cache are
// written only after every answer has been checked, so a sign-in that stops earlier leaves no
// trace in either.
std::expected<std::string, std::string> connect(Provider& outlook, const std::string& client_id,
                                                const std::string& page) {
  const Context& ctx = outlook.context;
  const std::string state = new_state();
  // The listener is bound before the browser opens, because its port is part of the redirect
  // address and the browser may come back at once.
  auto waiter = VX_TRY(RedirectWait::bind_loopback(state, page));
  const std::string redirect_uri = fmt::format("http://localhost:{}", waiter->port());
  const PkcePair pkce = new_pkce_pair();
  // Only the challenge travels through the browser; the verifier stays here until the code is
  // exchanged, which ties the code to this sign-in.
  const std::vector<std::pair<std::string_view, std::string>> pairs{
      {"client_id", client_id},
      {"response_type", "code"},
      {"redirect_uri", redirect_uri},
      {"response_mode", "query"},
      {"scope", std::string(kScope)},
      {"code_challenge", pkce.challenge},
      {"code_challenge_method", "S256"},
      {"prompt", "select_account"},
      {"state", state},
  };
  std::string url = ctx.endpoints.authorize + "?";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) url += '&';
    url += fmt::format("{}={}", pairs[i].first, url_encode(pairs[i].second));
  }
  VX_TRY_AS(ctx.opener->open(url), core::message_of);
  auto redirect = waiter->wait_for_redirect(ctx.redirect_wait);
  // The listener goes before the result is unwrapped, so it is also gone when the wait ended in a
  // failure.
  waiter.reset();
  const std::string code = VX_TRY(std::move(redirect));

  // The redirect address must be the very one sent to the authorize page, or the endpoint rejects
  // the code.
  auto answer = send_bounded(form_post(ctx.endpoints.token, {{"client_id", client_id},
                                                              {"scope", std::string(kScope)},
                                                              {"code", code},
                                                              {"redirect_uri", redirect_uri},
                                                              {"grant_type", "authorization_code"},
                                                              {"code_verifier", pkce.verifier}}),
                             net::AnswerKind::SignInToken);
  if (!answer) {
    const auto& e = answer.error();
    if (e.kind == net::HttpErrorKind::Status && e.status >= 400 && e.status <= 599)
      return std::unexpected(fmt::format("Microsoft refused the sign-in: {}", e.message()));
    return std::unexpected(e.message());
  }
  auto tokens = decode_tokens(answer->body);
  if (!tokens) return std::unexpected(tokens.error().message());
  // Without a refresh token the account would stop working when the access token ran out, so the
  // sign-in fails before anything is stored.
  if (!tokens->refresh_token) return std::unexpected(std::string("Microsoft gave no refresh token; connect again"));

  // The token answer is not asked who signed in; the name comes from this request and is needed as
  // the key for the keychain item and the cache.
  auto me_answer = send_bounded(graph_get(ctx.endpoints.graph + "/me?$select=mail,userPrincipalName", tokens->access_token),
                                net::AnswerKind::CalendarPage);
  if (!me_answer) return std::unexpected(me_answer.error().message());
  auto me = VX_TRY_AS(decode_me(me_answer->body), core::message_of);
  const auto account = account_name(me.mail, me.user_principal_name);
  if (!account) return std::unexpected(std::string("Microsoft did not say which account signed in"));

  // The keychain comes first: if the store fails, the access token is not cached either.
  VX_TRY_AS(secrets::keychain::set(*ctx.secrets, token_item(*account), *tokens->refresh_token),
            secrets::keychain::error_text);
  outlook.tokens.put(*account, tokens->access_token, tokens->expires_in);
  return *account;
}

std::expected<settings::Settings, std::string> connect_command(Clients& clients, const CommandServices& svc) {
  const Context& ctx = clients.outlook.context;
  if (!ctx.client_id) return std::unexpected(std::string("this build has no Microsoft client"));
  const std::string& client_id = *ctx.client_id;
  const settings::Settings snapshot = svc.snapshot();
  const std::string_view language = i18n::interface_language(snapshot);
  // The page is made before the sign-in because the listener is given it when it is bound, so its
  // language is the one set at the start.
  const std::string page = connected_page(language, i18n::native_texts(language).outlook_connected);
  const std::string account = VX_TRY(connect(clients.outlook, client_id, page));
  core::log::info(kCommandsTarget, "outlook calendar: an account connected");

  std::vector<std::string> list = snapshot.notetaker.outlook_calendars;
  // Signing in again to a known account renews its tokens without listing it twice.
  if (std::ranges::find(list, account) == list.end()) list.push_back(account);
  // Runs before the settings change, so the new account's calendars have been requested by the
  // time the settings name it. It uses the list from the snapshot.
  refresh_accounts(clients, client_id, list, snapshot.notetaker.hidden_calendars, false);

  // The list is read again under the settings lock: an account connected or disconnected meanwhile
  // (the sign-in waits for minutes) keeps its place or stays gone.
  return svc.change([&](const settings::Settings& held) {
    std::vector<std::string> now = held.notetaker.outlook_calendars;
    // The account is checked for again in the held list, since it may have been added during the
    // wait. The patch names only this one list.
    if (std::ranges::find(now, account) == now.end()) now.push_back(account);
    return cj::Json{{"notetaker", cj::Json{{"outlook_calendars", now}}}};
  });
}

std::expected<settings::Settings, std::string> disconnect_command(Provider& outlook, const CommandServices& svc,
                                                                  const std::string& account) {
  // A refresh under way would write the account's cache and a rotated refresh token back after
  // they are gone: wait for it to end first.
  std::lock_guard<std::mutex> refreshing(outlook.refresh_lock);
  // The cache and the keychain item go before the settings entry. If the keychain refuses, the
  // command stops with the account still listed, and disconnecting can be tried again.
  outlook.forget(account);
  VX_TRY_AS(secrets::keychain::del(*outlook.context.secrets, token_item(account)), secrets::keychain::error_text);
  return svc.change([&](const settings::Settings& held) {
    std::vector<std::string> now = held.notetaker.outlook_calendars;
    // Removes every copy of the name; an account that is not in the list leaves it unchanged.
    std::erase(now, account);
    return cj::Json{{"notetaker", cj::Json{{"outlook_calendars", now}}}};
  });
}

}  // namespace vorbellix::calendar::outlook
