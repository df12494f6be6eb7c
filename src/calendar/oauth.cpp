/*
 * Builds the secrets of a sign-in, judges the browser's redirect and turns token answers into
 * cached access tokens. A request line goes through redirect_answer, which cuts out the target,
 * and redirect_outcome, which reads its query and compares the state; the code found there is what
 * a provider trades for tokens. Later renewals go through refresh_tokens and decode_tokens, and
 * the caller puts the result in a TokenCache. The cache map is the one state shared between calls
 * here, and each access to it takes its lock.
 */
#include "calendar/oauth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/percent.hpp"
#include "core/sha256.hpp"
#include "core/try.hpp"
#include "text/utf8.hpp"

namespace vorbellix::calendar {

namespace {

namespace cj = core::json;

int oauth_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes two digits a byte, so "4a6f" gives 0x4a 0x6f. The caller must pass an even count of valid
// hex digits.
std::string hex_to_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(oauth_hex_digit(hex[i]) * 16 + oauth_hex_digit(hex[i + 1])));
  return out;
}

}  // namespace

PkcePair new_pkce_pair() {
  const auto a = core::ids::v4_bytes();
  const auto b = core::ids::v4_bytes();
  std::string raw(reinterpret_cast<const char*>(a.data()), a.size());
  raw.append(reinterpret_cast<const char*>(b.data()), b.size());
  PkcePair p;
  p.verifier = core::base64url_encode(raw);
  // The hash covers the verifier's base64url text, the form later sent to the token endpoint, and
  // not the raw bytes behind it. The hex digest is turned back into 32 bytes first, since S256
  // encodes the digest itself.
  p.challenge = core::base64url_encode(hex_to_bytes(core::sha256_hex(p.verifier)));
  return p;
}

std::string new_state() {
  std::string out;
  for (char c : core::ids::v4())
    if (c != '-') out.push_back(c);
  return out;
}

net::HttpClient http_client_new() {
  net::ClientOptions o;
  o.timeout = kRequestTimeout;
  return net::HttpClient(o);
}

net::Result<net::Response> send_bounded(net::Request request, net::AnswerKind kind) {
  return http_client_new().send(request.with_limits(net::answer_limits(kind)));
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the unsigned cast a byte above 0x7f could be negative and the table index below
    // would fall outside kHex. The UTF-8 bytes C3 A9 come out as "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string decode_query_value(std::string_view text) {
  // Plus signs are replaced before the percent-decoding, so an encoded plus survives: "a+b%2Bc"
  // gives "a b+c".
  std::string plus_as_space(text);
  for (char& c : plus_as_space)
    if (c == '+') c = ' ';
  return text::lossy_utf8(core::percent_decode(plus_as_space));
}

net::Request form_post(std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
  return net::Request::post(std::move(url), core::form_query(fields), "application/x-www-form-urlencoded");
}

std::expected<Tokens, std::string> refresh_tokens(const std::string& token_url,
                                                  const std::vector<std::pair<std::string, std::string>>& fields,
                                                  std::string_view service) {
  auto answer = send_bounded(form_post(token_url, fields), net::AnswerKind::SignInToken);
  if (!answer) {
    // Only an HTTP status answer asks the user to connect again; a timeout or a lost connection
    // keeps its plain text, since the stored grant may still be good.
    if (answer.error().kind == net::HttpErrorKind::Status)
      return std::unexpected(fmt::format("{} access has expired — connect again ({})", service, answer.error().message()));
    return std::unexpected(answer.error().message());
  }
  auto tokens = VX_TRY_AS(decode_tokens(answer->body), core::message_of);
  return tokens;
}

cj::De<Tokens> decode_tokens(std::string_view body) {
  const auto v = VX_TRY(cj::parse_unique_keys(body));
  if (!v.is_object()) return std::unexpected(cj::invalid_type(v, "struct Tokens"));
  static const cj::Field<Tokens> fields[] = {
      cj::field("access_token", true, &Tokens::access_token, cj::read_string),
      cj::field("expires_in", true, &Tokens::expires_in, cj::read_u64),
      cj::field("refresh_token", false, &Tokens::refresh_token,
                [](const cj::Json& j) { return cj::read_optional<std::string>(j, cj::read_string); }),
  };
  return cj::read_struct<Tokens>(v, "Tokens", fields, Tokens{});
}

std::optional<std::string> TokenCache::usable(const std::string& account) {
  auto g = tokens_.lock();
  if (!g) return std::nullopt;
  const auto it = (*g)->find(account);
  if (it == (*g)->end()) return std::nullopt;
  // A token put with 3600 s is handed out until 3540 s have passed; at exactly 60 s left it is
  // refused, which leaves a request time to finish.
  if (it->second.expiry - clock_->now() <= std::chrono::seconds(60)) return std::nullopt;
  return it->second.access_token;
}

void TokenCache::put(const std::string& account, const std::string& access_token, std::uint64_t expires_in) {
  using Clock = std::chrono::system_clock;
  const auto now = clock_->now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  // The minimum is taken while both numbers are unsigned, so a huge expires_in cannot turn
  // negative in the cast, and the addition below cannot run past the clock's last time point.
  const auto seconds = static_cast<std::int64_t>(
      std::min<std::uint64_t>(expires_in, room > 0 ? static_cast<std::uint64_t>(room) : 0));
  auto g = tokens_.lock();
  if (!g) return;
  (**g)[account] = Cached{access_token, now + std::chrono::seconds(seconds)};
}

void TokenCache::drop(const std::string& account) {
  auto g = tokens_.lock();
  if (g) (*g)->erase(account);
}

std::string connected_page(std::string_view language, std::string_view sentence) {
  return fmt::format(
      "<!doctype html><html lang=\"{}\" dir=\"{}\"><meta charset=utf-8><title>Vorbellix</title>"
      "<body style=\"font:16px -apple-system;margin:48px\">{}</body></html>",
      language, language == "ar" ? "rtl" : "ltr", sentence);
}

RedirectOutcome redirect_outcome(std::string_view target, std::string_view expected_state) {
  RedirectOutcome out;
  std::string_view query;
  if (const auto q = target.find('?'); q != std::string_view::npos) query = target.substr(q + 1);
  std::optional<std::string> code, state, error;
  // Runs at least once, even on an empty query. A piece without "=" has an empty value, and when a
  // key comes twice the last one wins.
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (key == "code") code = decode_query_value(value);
    else if (key == "state") state = decode_query_value(value);
    else if (key == "error") error = decode_query_value(value);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  const bool state_matches = state && *state == expected_state;
  if (error) {
    // Any local program can reach the listener: only the page that knows this sign-in's state ends
    // it with a text of its choosing.
    if (!state_matches) return out;
    out.ours = true;
    out.code = std::unexpected(fmt::format("the sign-in page said {}", *error));
    return out;
  }
  // Without an error the request ends the wait whatever it holds. The state is judged before the
  // code, so a code that came with a foreign state is never passed on.
  out.ours = true;
  if (!state_matches) out.code = std::unexpected(std::string(kMismatchText));
  else if (!code) out.code = std::unexpected(std::string(kNoCodeText));
  else out.code = *code;
  return out;
}

RedirectAnswer redirect_answer(std::string_view line, std::string_view expected_state, std::string_view page) {
  RedirectAnswer out{std::string(kNotFoundAnswer), std::nullopt};
  // Requests a browser makes on its own, such as one for an icon, normally hold neither word and
  // leave the wait running.
  if (line.find("state=") == std::string_view::npos && line.find("error=") == std::string_view::npos) return out;
  // The target is the second word; the words are split at ASCII white space.
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  // The std::min calls turn npos into the end of the text, so a line that is blank or has one word
  // yields an empty target. "GET /?code=a&state=b HTTP/1.1" yields "/?code=a&state=b".
  std::string_view rest = line.substr(std::min(line.find_first_not_of(kBlanks), line.size()));
  rest.remove_prefix(std::min(rest.find_first_of(kBlanks), rest.size()));
  rest.remove_prefix(std::min(rest.find_first_not_of(kBlanks), rest.size()));
  const std::string_view target = rest.substr(0, rest.find_first_of(kBlanks));
  if (target.empty()) {
    out.outcome = std::unexpected(std::string(kNotHttpText));
  } else {
    RedirectOutcome outcome = redirect_outcome(target, expected_state);
    if (!outcome.ours) return out;
    out.outcome = std::move(outcome.code);
  }
  // The length is counted in bytes, as HTTP requires, so a page with non-ASCII text is not cut
  // short.
  out.bytes = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n\r\n{}",
                          page.size(), page);
  return out;
}

}  // namespace vorbellix::calendar
