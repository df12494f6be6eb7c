#pragma once
// HTTP client on libcurl, which the first request opens (net/curl_library.hpp). Failures are values
// (`HttpError`; a libcurl that cannot be loaded is an Other error naming it); every request runs on
// its own curl handle, so one `HttpClient` may be used from any number of threads at once.
//
// Credentials: a request that carries a credential header (Authorization, an API-key header, or any
// header added with `secret_header`) is sent only to https addresses or to plain http on loopback
// (127.0.0.1, localhost, [::1]); anything else is refused before a byte leaves the process. When a
// redirect leaves the origin (scheme, host, port) the credential headers are dropped. Request
// headers are never logged. TLS certificates and host names are always verified.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "net/limits.hpp"

namespace vorbellix::net {

using Json = nlohmann::json;
using std::chrono::milliseconds;

struct Header {
  std::string name;
  std::string value;
  // Credentials are also recognised by name (see `is_credential_header`); this marks others.
  bool sensitive = false;
};
using Headers = std::vector<Header>;

// The first header of that name (compared without regard to case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
// Authorization, Proxy-Authorization, Cookie and the API-key headers of the services used here.
bool is_credential_header(std::string_view name);

enum class HttpErrorKind { Connect, Timeout, Cancelled, Tls, Status, Decode, TooLarge, Other };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  // What went wrong, without the kind's lead-in (curl's description, the decoder's fault, ...).
  std::string detail;
  // Status answers only: the status, the answer's headers and its body.
  int status = 0;
  Headers headers;
  std::string body;

  // The sentence shown to the user, e.g. "the request timed out after 2000 ms" or
  // "the server answered 404: not here"; a JSON error answer gives its message, not its JSON.
  std::string message() const;

  static HttpError of(HttpErrorKind kind, std::string detail);
  static HttpError of_status(int status, Headers headers, std::string body);
};

template <class T>
using Result = std::expected<T, HttpError>;

// Aborts the requests it is attached to, from any thread; a running transfer stops at once (the
// waiting request thread is woken) and the request gives `Cancelled`. Copies share one state;
// a default-made token is live and never cancelled until `cancel` is called.
class CancelToken {
 public:
  CancelToken();
  void cancel() const;
  bool cancelled() const;

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Overrides of the client's limits for this request. `timeout` bounds the whole exchange (every
  // redirect included); `idle_timeout` ends a transfer after that long without a byte moving either
  // way (a long upload is not silence).
  std::optional<milliseconds> timeout;
  std::optional<milliseconds> connect_timeout;
  std::optional<milliseconds> idle_timeout;
  // The largest body taken from a 2xx answer (streamed or whole); one announced or grown past it
  // fails with TooLarge. An answer outside 200..299 keeps at most the ErrorBody cap of its body.
  std::optional<std::size_t> max_body;
  std::optional<CancelToken> cancel;
  // Asked about every 50 ms while the request runs, and once before it is sent: true ends it as
  // Cancelled. For owners whose cancel is a flag or a generation rather than a token.
  std::function<bool()> cancelled_when;
  // Redirects followed at most; a 3xx answer that is not followed comes back as a Status error.
  int max_redirects = 10;
  // When set, a redirect is followed only to an address it accepts.
  std::function<bool(std::string_view url)> redirect_allowed;

  static Request get(std::string url);
  static Request post(std::string url, std::string body, std::string_view content_type);
  // A JSON body (content type and Accept application/json). Invalid UTF-8 in strings is replaced.
  static Request json(std::string method, std::string url, const Json& body);
  static Request json(std::string method, std::string url, const nlohmann::ordered_json& body);

  Request& header(std::string name, std::string value);
  // A header whose value is a credential: refused on plain http to another host, dropped when a
  // redirect leaves the origin.
  Request& secret_header(std::string name, std::string value);
  // Authorization: Bearer <token>.
  Request& bearer(std::string_view token);
  Request& with_timeout(milliseconds limit);
  Request& with_cancel(CancelToken token);
  Request& with_cancel_when(std::function<bool()> cancelled);
  // The body cap and the idle limit of an answer kind (an idle limit of none leaves the request's).
  Request& with_limits(const AnswerLimits& limits);
};

struct ResponseHead {
  int status = 0;
  Headers headers;
  // The address that answered, after redirects.
  std::string url;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

struct Response : ResponseHead {
  std::string body;

  // The body as one JSON document, or a Decode error.
  [[nodiscard]] Result<Json> json() const;
};

struct ClientOptions {
  std::string user_agent;
  // Whole-request limit for requests that set none; none means unbounded.
  std::optional<milliseconds> timeout;
  std::optional<milliseconds> connect_timeout;
  // Each request is made by a short-lived helper process of the program's own (vorbellix-http), so
  // that the HTTP library and its TLS stack never load into this process: for requests made rarely in
  // the background, which would otherwise leave them loaded for the rest of the session. Results,
  // errors, limits, redirect rules, cancelling and streaming are the same; each request costs the
  // helper's start (a few milliseconds), and a helper that cannot be found or started is an Other
  // error naming it.
  bool own_process = false;
};

// Receives a streamed body. `on_open` runs once the final 2xx answer's head has arrived, before any
// body; `on_chunk` runs for each piece of the body as it arrives. Either returning false ends the
// transfer early, which is not an error.
struct StreamHandler {
  std::function<bool(const ResponseHead&)> on_open;
  std::function<bool(std::string_view chunk)> on_chunk;
};

// Opens the HTTP library now, on the calling thread, for a caller that knows a request is coming:
// the first request otherwise waits for the opening (tens of milliseconds). A request made
// meanwhile waits for the same opening; a library that cannot be opened is reported by the request.
void open_http_library();

class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(ClientOptions options) : options_(std::move(options)) {}

  const ClientOptions& options() const { return options_; }

  // The whole answer; an answer outside 200..299 is a Status error carrying its headers and body
  // (up to 1 MiB of it).
  [[nodiscard]] Result<Response> send(const Request& request) const;
  // `send`, then the body read as JSON.
  [[nodiscard]] Result<Json> send_json(const Request& request) const;
  // The body in chunks as it arrives. A non-2xx answer is a Status error (its body, up to 1 MiB, is
  // collected rather than streamed).
  [[nodiscard]] Result<void> stream(const Request& request, const StreamHandler& handler) const;

 private:
  ClientOptions options_;
};

}  // namespace vorbellix::net
