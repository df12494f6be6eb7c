#pragma once
// The account service's client and its one error value. Every request to the account service
// (sign-in, renewal, the user record, usage, the event stream, sync, the hosted clean-up) is built
// on an `AccountClient`: the base address from the settings followed directly by the path.
//
// Error texts never carry a request's address or query: a device code or a token in a query
// must not reach a log or the user.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/try.hpp"
#include "net/http.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::account {
struct Runtime;
}

namespace vorbellix::account::api {

using core::json::Json;

struct ApiError {
  enum class Kind { Unreachable, Status, SignedOut, Keychain, Unexpected };
  Kind kind = Kind::Unexpected;
  std::string text;  // Unreachable, Unexpected
  std::uint16_t status = 0;
  std::string code;
  std::string message;
  std::optional<Json> details;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> retry_after;

  static ApiError of(Kind kind, std::string text = {}) {
    ApiError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  }
  static ApiError unreachable(std::string text) { return of(Kind::Unreachable, std::move(text)); }
  static ApiError unexpected(std::string text) { return of(Kind::Unexpected, std::move(text)); }
  static ApiError signed_out() { return of(Kind::SignedOut); }
  static ApiError keychain() { return of(Kind::Keychain); }
  bool is_status(int s) const { return kind == Kind::Status && status == s; }
  bool operator==(const ApiError&) const = default;
};

std::string fmt_api_error(const ApiError& e);

template <class T>
using ApiResult = std::expected<T, ApiError>;

// The error body {"error": {"code", "message", "details"}}; nothing when it does not read.
struct ErrorDetail {
  std::string code;
  std::string message;
  std::optional<Json> details;
};
std::optional<ErrorDetail> read_error_body(std::string_view body);
// An unsigned decimal number of seconds with an optional leading "+"; nothing for anything else.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);
// A status outside 200..299 with its headers and body.
ApiError status_error(int status, const net::Headers& headers, std::string_view body);
// The same from the status alone: the three digits as the code, an empty message.
ApiError bare_status_error(int status);
// An HTTP failure: Status for a status answer, Unexpected for an answer past its cap, else
// Unreachable with the client's text, from which `url` (and its query) are removed.
ApiError from_http_error(const net::HttpError& e, std::string_view url);
// A text with the address and its query taken out.
std::string scrub(std::string text, std::string_view url);

struct AccountClient {
  std::string base;                    // no trailing "/"
  std::optional<std::string> refusal;  // why the base address is not used (no request is sent)
  std::optional<std::string> token;    // a fixed access token, used unchanged
  std::optional<std::string> profile;  // another profile's session; none: the running profile
  std::shared_ptr<const net::HttpClient> http;
  // The runtime whose sessions, renewal lock and clock a bearer request uses; it outlives the
  // client. None: there is no session to read (a fixed `token` still works).
  Runtime* runtime = nullptr;

  std::string url(std::string_view path) const { return base + std::string(path); }
};

inline constexpr auto kRequestTimeout = std::chrono::seconds(35);
inline constexpr auto kRefreshTimeout = std::chrono::seconds(15);

// "Vorbellix/<version>".
std::string user_agent();
AccountClient new_client(std::string base);
// The client for the settings' base address, using `rt`'s sessions.
AccountClient client_from_state(Runtime& rt);
// The same, bound to another profile's session.
AccountClient client_for_session(Runtime& rt, std::string profile_id);

// Sends a request without a bearer token; a 2xx answer, or the error.
[[nodiscard]] ApiResult<net::Response> send(const AccountClient& client, net::Request request);
// Sends a bearer request built by `build` for a token; a 401 renews the session once and sends
// it again with the new token. At most two requests.
[[nodiscard]] ApiResult<net::Response> send_bearer(const AccountClient& client, const std::function<net::Request(const AccountClient&)>& build);
// The answer's body as JSON: a 204 or an empty body reads as null, which `read` refuses.
template <class T>
[[nodiscard]] ApiResult<T> read_answer(const net::Response& r, const std::function<std::expected<T, std::string>(const Json&)>& read) {
  Json doc;
  if (r.status != 204 && !r.body.empty()) {
    auto parsed = core::json::parse_unique_keys(r.body);
    if (!parsed) return std::unexpected(ApiError::unexpected(parsed.error().text));
    doc = std::move(*parsed);
  }
  return VX_TRY_AS(read(doc), ApiError::unexpected);
}

// The request on the account's own records: `method` on the base address followed by `path`, the
// session's bearer token, and `body` as JSON when given. A first 401 renews the session once and
// sends it again; the second answer is final.
[[nodiscard]] ApiResult<net::Response> account_request(const AccountClient& client, std::string_view method, std::string_view path,
                                                       const std::optional<core::json::OrderedJson>& body = std::nullopt);
// A 2xx answer as one JSON value: 204 reads as null; any other body must be one JSON document
// (an empty body is none).
[[nodiscard]] ApiResult<Json> read_json_value_response(const net::Response& r);

// An access token good for at least 60 more seconds, renewing the session when needed.
[[nodiscard]] ApiResult<std::string> access_token(const AccountClient& client);
// Renews the session once for every caller that met the same refused token: a caller that waited
// for a renewal finds the new token and returns it without asking the service.
[[nodiscard]] ApiResult<std::string> refresh_session(const AccountClient& client, const std::string& refused);

// POST /auth/logout with the scope "all" or "device".
[[nodiscard]] ApiResult<void> logout(const AccountClient& client, bool everywhere);

}  // namespace vorbellix::account::api
