#pragma once
// The pieces both calendar providers' sign-ins share: the loopback listener that the browser comes
// back to, PKCE and state, the wait for the redirect, the page the browser shows afterwards, the
// percent-encoding of query values, form posts and the token endpoints' answer.
#include <chrono>
#include <map>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json_fwd.hpp"
#include "net/http.hpp"
#include "net/limits.hpp"
#include "settings/account.hpp"

namespace vorbellix::calendar {

inline constexpr std::chrono::seconds kRedirectWait{180};
inline constexpr std::string_view kBrowserLateText = "the browser did not come back in time";
inline constexpr std::string_view kMismatchText = "the answer did not match this sign-in";
inline constexpr std::string_view kNoCodeText = "no code came back";

struct PkcePair {
  std::string verifier;   // 43 characters of base64url
  std::string challenge;  // base64url of the verifier's SHA-256
};

PkcePair new_pkce_pair();
// A random version-4 UUID as 32 lower-case hex digits.
std::string new_state();

inline constexpr std::chrono::milliseconds kRequestTimeout{20'000};
// A new client whose requests time out after 20 s; every calendar request gets one of its own.
net::HttpClient http_client_new();
// Sends the request on a client of its own, taking at most the body its answer kind may have: the
// token answers and the calendar pages are outside answers like any other, bounded in size and time.
[[nodiscard]] net::Result<net::Response> send_bounded(net::Request request, net::AnswerKind kind);

// Percent-encoding of a query value or path piece: RFC 3986 unreserved bytes stay, every other
// byte becomes "%XY" (upper-case).
std::string url_encode(std::string_view text);
// "+" as a space, "%XY" as its byte (a malformed "%" stays), then read as UTF-8 (U+FFFD for
// broken sequences).
std::string decode_query_value(std::string_view text);
// An application/x-www-form-urlencoded POST of the fields in order.
net::Request form_post(std::string url, const std::vector<std::pair<std::string, std::string>>& fields);

// The token endpoints' answer.
struct Tokens {
  std::string access_token;
  std::uint64_t expires_in = 0;
  std::optional<std::string> refresh_token;
};
[[nodiscard]] core::json::De<Tokens> decode_tokens(std::string_view body);
// A refresh-token grant posted to `token_url` with `fields`: the tokens, or the failure's text; a
// refusal by the endpoint reads "<service> access has expired — connect again (<reason>)".
[[nodiscard]] std::expected<Tokens, std::string> refresh_tokens(
    const std::string& token_url, const std::vector<std::pair<std::string, std::string>>& fields,
    std::string_view service);

// A provider's access tokens in memory, by account: each usable while now + 60 s is strictly before
// its expiry. A poisoned lock makes every operation do nothing and every lookup find nothing.
class TokenCache {
 public:
  // Expiries are read on `clock`.
  TokenCache(std::string name, std::shared_ptr<const core::Clock> clock)
      : tokens_(std::move(name)), clock_(std::move(clock)) {}
  std::optional<std::string> usable(const std::string& account);
  // Expiry = now + expires_in, capped at what the clock can hold.
  void put(const std::string& account, const std::string& access_token, std::uint64_t expires_in);
  void drop(const std::string& account);

 private:
  struct Cached {
    std::string access_token;
    std::chrono::system_clock::time_point expiry;
  };
  core::Guarded<std::map<std::string, Cached>> tokens_;
  std::shared_ptr<const core::Clock> clock_;
};

// The page shown in the browser after a sign-in, in the interface language.
std::string connected_page(std::string_view language, std::string_view sentence);

// What one redirect target means for the sign-in waiting with `expected_state`: not for it (an
// `error` without this sign-in's state: the request is answered 404 and the wait goes on), the
// code, or the failure that ends the sign-in.
struct RedirectOutcome {
  bool ours = false;
  std::expected<std::string, std::string> code = std::unexpected(std::string());
};
RedirectOutcome redirect_outcome(std::string_view target, std::string_view expected_state);

inline constexpr std::string_view kNotHttpText = "not an HTTP request";
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";
inline constexpr std::string_view kNotFoundAnswer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// The answer to one request line (its bytes up to and including the first line feed, or all that
// came before the peer closed): the bytes the browser is sent and, when the line ends the wait, its
// outcome. A line without "state=" and "error=", or with an `error` but not this sign-in's state,
// gets the 404 and the wait goes on; every other line gets `page`.
struct RedirectAnswer {
  std::string bytes;
  std::optional<std::expected<std::string, std::string>> outcome;
};
RedirectAnswer redirect_answer(std::string_view line, std::string_view expected_state, std::string_view page);

// One sign-in's listener on 127.0.0.1: bound at once on a free port; the browser's connections wait
// in its queue until `wait_for_redirect` takes them. Closed when the wait ends or the object goes.
//
// The wait serves every connection at once, so no peer holds it: a request line must come within
// 10 s and 64 KiB, beyond 16 open connections the oldest is dropped, and those that break these
// bounds are closed without an answer (they are no browser) while the wait goes on.
class RedirectWait {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<RedirectWait>, std::string> bind_loopback(std::string expected_state,
                                                                                              std::string page);
  ~RedirectWait();
  RedirectWait(const RedirectWait&) = delete;
  RedirectWait& operator=(const RedirectWait&) = delete;
  std::uint16_t port() const { return port_; }
  // The code, or the failure message. Blocks; closes the listener before it returns.
  [[nodiscard]] std::expected<std::string, std::string> wait_for_redirect(
      std::chrono::milliseconds limit = kRedirectWait);

 private:
  RedirectWait(int fd, std::uint16_t port, std::string expected_state, std::string page);
  void close_listener();
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string expected_state_;
  std::string page_;
};

}  // namespace vorbellix::calendar
