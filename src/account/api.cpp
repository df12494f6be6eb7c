/*
 * Sends requests to the account service and keeps the session's tokens usable while it does so. A
 * client made here carries the base address and, for bearer requests, the runtime that holds the
 * sessions. send_bearer gets a token from access_token, sends through send, and after a 401 asks
 * refresh_session for a new token and sends once more. Renewals share the runtime's refresh_lock,
 * so callers refused with the same token wait for one another. Failures of the HTTP client, the
 * session store and the reading of an answer reach the caller as ApiError.
 */
#include "account/api.hpp"

#include <fmt/format.h>

#include <charconv>

#include "account/runtime.hpp"
#include "account/tokens.hpp"
#include "core/try.hpp"
#include "platform/shell.hpp"

namespace vorbellix::account::api {

namespace {

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty search text is found at every position and would keep the loop going; scrub passes
  // one when the address ends in a question mark.
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

std::shared_ptr<const net::HttpClient> make_http() {
  net::ClientOptions o;
  o.user_agent = user_agent();
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
  return std::make_shared<const net::HttpClient>(std::move(o));
}

// The running task's stop request aborts its request in flight.
net::Result<net::Response> send_stoppable(const net::HttpClient& http, net::Request request) {
  if (!request.max_body) request.with_limits(net::answer_limits(net::AnswerKind::Account));
  const std::stop_token stop = current_stop();
  if (!stop.stop_possible()) return http.send(request);
  net::CancelToken cancel;
  request.with_cancel(cancel);
  // If the stop was already requested, the callback runs right here, before the request is sent.
  // It is removed when this function returns, after send is done.
  std::stop_callback on_stop(stop, [cancel] { cancel.cancel(); });
  return http.send(request);
}

}  // namespace

std::string fmt_api_error(const ApiError& e) {
  switch (e.kind) {
    case ApiError::Kind::Unreachable: return fmt::format("the account server could not be reached: {}", e.text);
    case ApiError::Kind::Status: return fmt::format("{}: {}", e.code, e.message);
    case ApiError::Kind::SignedOut: return "signed out";
    case ApiError::Kind::Keychain: return "the keyring did not hand over this computer's session";
    case ApiError::Kind::Unexpected: break;
  }
  return fmt::format("unexpected answer from the account server: {}", e.text);
}

std::optional<ErrorDetail> read_error_body(std::string_view body) {
  auto doc = core::json::parse_unique_keys(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto err = doc->find("error");
  if (err == doc->end() || !err->is_object()) return std::nullopt;
  auto code = err->find("code");
  // The code is the one required field: without it the body counts as unreadable, while a missing
  // or null message leaves the text empty.
  if (code == err->end() || !code->is_string()) return std::nullopt;
  ErrorDetail d;
  d.code = code->get<std::string>();
  if (auto m = err->find("message"); m != err->end() && !m->is_null()) {
    if (!m->is_string()) return std::nullopt;
    d.message = m->get<std::string>();
  }
  if (auto det = err->find("details"); det != err->end()) d.details = *det;
  return d;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // +30 gives 30, while 30s, -5, a date or a number beyond 64 bits gives nothing, because the
  // whole text has to be consumed without an error.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

ApiError bare_status_error(int status) {
  ApiError e;
  e.kind = ApiError::Kind::Status;
  e.status = static_cast<std::uint16_t>(status);
  e.code = fmt::format("{:03}", status);
  return e;
}

ApiError status_error(int status, const net::Headers& headers, std::string_view body) {
  ApiError e = bare_status_error(status);
  if (auto ra = net::find_header(headers, "Retry-After")) e.retry_after = parse_retry_after(*ra);
  // The body only refines the error: a 429 with an unreadable body keeps the code 429 and the wait
  // already taken from Retry-After.
  if (auto d = read_error_body(body)) {
    e.code = d->code;
    e.message = d->message;
    e.details = d->details;
    if (d->details && d->details->is_object()) {
      auto r = d->details->find("reason");
      if (r != d->details->end() && r->is_string()) e.reason = r->get<std::string>();
    }
  }
  return e;
}

std::string scrub(std::string text, std::string_view url) {
  // The whole address goes first, since once its front part was replaced the full text would no
  // longer match. The later steps catch places where the path or the query appears alone.
  replace_all(text, url, "the account service");
  const auto q = url.find('?');
  if (q != std::string_view::npos) {
    replace_all(text, url.substr(0, q), "the account service");
    replace_all(text, url.substr(q + 1), "");
  }
  return text;
}

ApiError from_http_error(const net::HttpError& e, std::string_view url) {
  if (e.kind == net::HttpErrorKind::Status) return status_error(e.status, e.headers, e.body);
  if (e.kind == net::HttpErrorKind::TooLarge) return ApiError::unexpected(e.message());
  return ApiError::unreachable(scrub(e.message(), url));
}

std::string user_agent() {
  // The version of the built-in configuration.
  return "Vorbellix/1.4.1";
}

AccountClient new_client(std::string base) {
  AccountClient c;
  while (!base.empty() && base.back() == '/') base.pop_back();
  settings::Account probe;
  probe.api_base_url = base;
  // The client is returned even when the base is rejected; the reason is kept in refusal, and send
  // answers with it before it touches the network.
  if (auto checked = settings::account_service_base(probe); !checked) c.refusal = checked.error().message();
  c.base = std::move(base);
  try {
    c.http = make_http();
  } catch (...) {
    // The fallback keeps http non-null, which send relies on, but does not carry the user agent
    // and timeout set in make_http.
    c.http = std::make_shared<const net::HttpClient>();
  }
  return c;
}

AccountClient client_from_state(Runtime& rt) {
  AccountClient c = new_client(account_settings(rt).api_base_url);
  c.runtime = &rt;
  return c;
}

AccountClient client_for_session(Runtime& rt, std::string profile_id) {
  AccountClient c = client_from_state(rt);
  c.profile = std::move(profile_id);
  return c;
}

ApiResult<net::Response> send(const AccountClient& client, net::Request request) {
  if (client.refusal) return std::unexpected(ApiError::unreachable(*client.refusal));
  const std::string url = request.url;
  auto r = send_stoppable(*client.http, std::move(request));
  if (!r) return std::unexpected(from_http_error(r.error(), url));
  return *std::move(r);
}

ApiResult<net::Response> send_bearer(const AccountClient& client,
                                     const std::function<net::Request(const AccountClient&)>& build) {
  auto token = VX_TRY(access_token(client));
  auto first = send(client, build(client).bearer(token));
  if (first || !first.error().is_status(401)) return first;
  // The refused token is passed along so that refresh_session can tell whether another caller has
  // already replaced it. With a fixed token the renewal fails, and the caller sees SignedOut and
  // not the 401.
  auto renewed = VX_TRY(refresh_session(client, token));
  return send(client, build(client).bearer(renewed));
}

ApiResult<net::Response> account_request(const AccountClient& client, std::string_view method, std::string_view path,
                                         const std::optional<core::json::OrderedJson>& body) {
  return send_bearer(client, [&](const AccountClient& c) {
    if (body) return net::Request::json(std::string(method), c.url(path), *body);
    net::Request r = net::Request::get(c.url(path)).header("Accept", "application/json");
    r.method = std::string(method);
    return r;
  });
}

ApiResult<Json> read_json_value_response(const net::Response& r) {
  if (r.status == 204) return Json(nullptr);
  auto parsed = core::json::parse_unique_keys(r.body);
  if (!parsed) return std::unexpected(ApiError::unexpected(parsed.error().text));
  return *std::move(parsed);
}

ApiResult<std::string> access_token(const AccountClient& client) {
  if (client.token) return *client.token;
  if (!client.runtime) return std::unexpected(ApiError::signed_out());
  Runtime& rt = *client.runtime;
  auto loaded = tokens::load_session(rt, client.profile);
  if (std::holds_alternative<tokens::Refused>(loaded)) return std::unexpected(ApiError::keychain());
  if (std::holds_alternative<std::monostate>(loaded)) return std::unexpected(ApiError::signed_out());
  const auto& session = std::get<tokens::Session>(loaded);
  const auto exp = tokens::token_expiry(session.access);
  const std::int64_t now = rt.clock->now_secs();
  // With the clock at 1000, a token that expires at 1060 is still used and one that expires at
  // 1059 is renewed. A token whose expiry cannot be read is renewed as well.
  if (session.access.empty() || !exp || *exp - now < 60) return refresh_session(client, session.access);
  return session.access;
}

ApiResult<std::string> refresh_session(const AccountClient& client, const std::string& refused) {
  if (client.token || !client.runtime) return std::unexpected(ApiError::signed_out());
  Runtime& rt = *client.runtime;
  // Held through the requests and pauses below. The mutex is not recursive, so nothing called from
  // here may come back to refresh_session; the request must therefore go through send and not
  // send_bearer.
  std::lock_guard<std::mutex> renewal(rt.refresh_lock);
  auto loaded = tokens::load_session(rt, client.profile);
  if (std::holds_alternative<tokens::Refused>(loaded)) return std::unexpected(ApiError::keychain());
  if (std::holds_alternative<std::monostate>(loaded)) return std::unexpected(ApiError::signed_out());
  const auto session = std::get<tokens::Session>(loaded);
  // If two callers were refused with token A and the first has stored B, the second finds B here
  // and returns it. That needs the session to be loaded after the lock is taken.
  if (session.access != refused) return session.access;

  auto read_pair = [](const Json& v) -> std::expected<tokens::Pair, std::string> {
    if (!v.is_object()) return std::unexpected(core::json::invalid_type(v, "struct Pair").text);
    tokens::Pair p;
    for (auto [key, field] : {std::pair{"access_token", &tokens::Pair::access_token},
                              std::pair{"refresh_token", &tokens::Pair::refresh_token}}) {
      auto it = v.find(key);
      if (it == v.end()) return std::unexpected(core::json::missing_field(key).text);
      if (!it->is_string()) return std::unexpected(core::json::invalid_type(*it, "a string").text);
      p.*field = it->get<std::string>();
    }
    return p;
  };

  ApiError last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Up to three attempts, with two seconds before the second and third. A stop during the pause
    // ends the loop, and last then holds the error of the previous attempt.
    if (attempt > 0 && !wait_for(rt, current_stop(), std::chrono::seconds(2))) break;
    auto request = net::Request::json("POST", client.url("/auth/refresh"), Json{{"refresh_token", session.refresh}});
    request.with_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshTimeout));
    auto answer = send(client, std::move(request));
    if (!answer) {
      last = answer.error();
      // A 502 or a lost connection is tried again; a 401 or 429 ends the loop at once.
      const bool again = last.kind == ApiError::Kind::Unreachable || (last.kind == ApiError::Kind::Status && last.status >= 500);
      if (again) continue;
      break;
    }
    auto pair = VX_TRY(read_answer<tokens::Pair>(*answer, read_pair));
    tokens::save_session(rt, client.profile, pair);
    return pair.access_token;
  }
  // A 401 here refuses the refresh token itself, so the error becomes SignedOut; other errors are
  // passed on as they came.
  if (last.is_status(401)) return std::unexpected(ApiError::signed_out());
  return std::unexpected(last);
}

// Goes through send_bearer, so an expired access token is renewed first. It tells only the
// service; the stored session is not removed here.
ApiResult<void> logout(const AccountClient& client, bool everywhere) {
  const Json body{{"scope", everywhere ? "all" : "device"}};
  auto r = VX_TRY(send_bearer(client, [&](const AccountClient& c) { return net::Request::json("POST", c.url("/auth/logout"), body); }));
  if (r.status != 204 && !r.body.empty()) {
    if (auto doc = core::json::parse(r.body); !doc) return std::unexpected(ApiError::unexpected(doc.error().text));
  }
  return {};
}

}  // namespace vorbellix::account::api
