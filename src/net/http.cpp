/*
 * Performs HTTP requests through the loaded curl table and turns each outcome into a response or
 * an HttpError. send() and stream() either hand the request to http_process or call exchange(),
 * which checks it and loops over redirects, giving each address a fresh Hop and a call of
 * transfer(). transfer() sets up the curl handles and lets drive() poll them, while curl's
 * callbacks fill the Hop that is read afterwards. One deadline spans the hops of a request, and a
 * CancelToken's locked state lets another thread cut a poll short.
 */
#include "net/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/try.hpp"
#include "net/curl_library.hpp"
#include "net/internal/http_process.hpp"

namespace vorbellix::net {

// A cancel token's shared state: the flag, and the multi handles of the transfers waiting on it
// (woken by `cancel`). A transfer removes its handle under the mutex before destroying it.
struct CancelToken::State {
  // Guards both fields below and is held while handles are woken, so detach() cannot return while
  // cancel() is still using one.
  std::mutex mutex;
  bool cancelled = false;
  std::vector<CURLM*> waiting;
};

namespace {

// Upper bound of one wait in drive(). A token's cancel() ends the wait early through multi_wakeup;
// a predicate has no such wake-up and gets the shorter interval below.
constexpr int kPollMs = 1000;
// How often an owner's cancel predicate is asked.
constexpr int kCancelPollMs = 50;

using Clock = std::chrono::steady_clock;

// HTTP's optional white space (space and tab) at the front, and the line end too at the back: a
// header line as curl hands it over.
std::string_view trim_header_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Scheme, host and port together decide whether credentials may go along. origin_of() stores them
// normalised, so the plain member comparison is enough.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// Gives an empty string when the part is absent or the call fails. curl allocates the text, so it
// goes back through curl's own free, which accepts null.
std::string url_part(const curl::Library& c, CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  std::string s;
  if (c.url_get(u, part, &out, flags) == CURLUE_OK && out) s = out;
  c.free(out);
  return s;
}

// Uses curl's own URL parser, so the checks see the host that curl will connect to. With flags 0
// an address without a scheme is an error and none is guessed.
Result<Origin> origin_of(const curl::Library& c, const std::string& url) {
  CURLU* u = c.url();
  if (!u) return std::unexpected(HttpError::of(HttpErrorKind::Other, "out of memory"));
  const CURLUcode rc = c.url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    c.url_cleanup(u);
    return std::unexpected(HttpError::of(HttpErrorKind::Other, fmt::format("invalid address: {}", c.url_strerror(rc))));
  }
  // CURLU_DEFAULT_PORT fills in a port the address leaves out: https without a port and https with
  // :443 both give "443" and compare equal.
  Origin o{core::ascii::lower(url_part(c, u, CURLUPART_SCHEME)), core::ascii::lower(url_part(c, u, CURLUPART_HOST)),
           url_part(c, u, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  c.url_cleanup(u);
  if (o.scheme != "http" && o.scheme != "https")
    return std::unexpected(
        HttpError::of(HttpErrorKind::Other, fmt::format("invalid address: the scheme {} is not http or https", o.scheme)));
  return o;
}

// `location` taken relative to `base`.
std::optional<std::string> resolve(const curl::Library& c, const std::string& base, const std::string& location) {
  CURLU* u = c.url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  // Setting a URL on a handle that already holds one resolves it against the first, so the order
  // matters: base path /v1/items and location other give /v1/other, while a full address replaces
  // the base.
  if (c.url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      c.url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    std::string s = url_part(c, u, CURLUPART_URL);
    if (!s.empty()) out = std::move(s);
  }
  c.url_cleanup(u);
  return out;
}

// Compares the text alone, without a name lookup, so another name that resolves to loopback does
// not count. The IPv6 form has brackets because curl's parser keeps them in the host part.
bool is_loopback(const Origin& o) { return o.host == "127.0.0.1" || o.host == "localhost" || o.host == "[::1]"; }

// Loopback never goes through a proxy: a credential allowed on plain http to loopback must not leave
// the machine. The user's own no_proxy list still applies to other hosts.
std::string no_proxy_list() {
  std::string list = "127.0.0.1,localhost,::1";
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  if (env && *env) {
    // curl takes the asterisk as a wildcard only when it is the whole list, so it cannot be
    // appended to the loopback names. Alone it covers them too.
    if (std::string_view(env) == "*") return "*";
    list += ",";
    list += env;
  }
  return list;
}

// A header counts by its flag or by its name, so an Authorization added with plain header() is
// caught as well.
bool carries_credentials(const Headers& headers) {
  return std::any_of(headers.begin(), headers.end(),
                     [](const Header& h) { return h.sensitive || is_credential_header(h.name); });
}

// Changes the list for good: a redirect chain that leaves the origin and comes back does not get
// the credentials again.
void drop_credentials(Headers& headers) {
  std::erase_if(headers, [](const Header& h) { return h.sensitive || is_credential_header(h.name); });
}

// HTTP's token grammar for methods and header names, at least one character long. Spaces, colons
// and line ends are out, so neither can break up the request line or a header line.
bool valid_token(std::string_view s) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

bool line_break_or_nul(char c) { return c == '\r' || c == '\n' || c == '\0'; }
// The lower bound matters where char is signed: bytes from 0x80 up are negative there, and UTF-8
// text is not to count as control bytes. A tab does count.
bool control_byte(char c) { return (c >= 0 && c < 0x20) || c == 0x7f; }

// Gives the first problem found, or nothing when the request may go out. header_list() joins names
// and values into lines without escaping, so a line end let through here would begin another
// header. The messages name the header but not its value, which may be a secret.
std::optional<HttpError> check_request(const std::string& method, const Headers& headers) {
  if (!valid_token(method))
    return HttpError::of(HttpErrorKind::Other, fmt::format("invalid request method \"{}\"", method));
  for (const auto& h : headers) {
    if (!valid_token(h.name))
      return HttpError::of(HttpErrorKind::Other, fmt::format("invalid request header name \"{}\"", h.name));
    // A key or token is never anything but visible text; a control byte in one is a pasting
    // mistake that some servers would read as the end of the header.
    if ((h.sensitive || is_credential_header(h.name)) && std::any_of(h.value.begin(), h.value.end(), control_byte))
      return HttpError::of(HttpErrorKind::Other,
                           fmt::format("the request header {} holds a control byte: enter the key or token again", h.name));
    if (std::any_of(h.value.begin(), h.value.end(), line_break_or_nul))
      return HttpError::of(HttpErrorKind::Other,
                           fmt::format("the request header {} holds a line break or a NUL byte", h.name));
  }
  return std::nullopt;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// One request/answer exchange on its own curl handle; redirects are separate hops.
struct Hop {
  // Set before the transfer.
  std::string url;
  bool streaming = false;
  const StreamHandler* handler = nullptr;
  // Asked when the head of a redirect answer is complete; returns the address to go on to, or
  // nothing to treat the answer as final. exchange() supplies a function that refers to its own
  // locals, so it must not outlive that loop.
  std::function<std::optional<std::string>(int status, const Headers& headers)> follow;

  // Filled by the callbacks.
  int status = 0;
  Headers headers;
  bool head_done = false;
  std::optional<std::string> redirect_to;
  bool deliver = false;  // the body goes to the stream handler
  std::string body;
  // The cap of a 2xx body (exceeding it fails the request) and of any other body (kept up to it).
  std::optional<std::size_t> max_body;
  std::size_t error_body_cap = answer_limits(AnswerKind::ErrorBody).max_body;
  std::size_t received = 0;  // body bytes of this answer so far
  bool stopped = false;  // the handler (or a full error body) ended the transfer
  // What went wrong inside a callback. curl itself only reports a refused write, so transfer()
  // looks here before it looks at curl's result.
  std::optional<HttpError> callback_error;
  // drive() measures the idle limit from this moment, so whatever counts as progress has to renew
  // it.
  Clock::time_point last_activity = Clock::now();
  curl_off_t uploaded = 0;

  ResponseHead head() const { return ResponseHead{status, headers, url}; }

  // Returns false to abort the transfer.
  bool success() const { return status >= 200 && status < 300; }

  // Dereferences max_body, so it may be called only where that is known to be set.
  std::optional<HttpError> too_large() const {
    return HttpError::of(HttpErrorKind::TooLarge, fmt::format("the answer is larger than {} bytes", *max_body));
  }

  // Runs at the blank line that ends the final head, before the body. A redirect to follow is left
  // without reading its body, then an announced length over the cap fails early, and only an
  // answer that passed both reaches on_open. Returning false makes curl end the transfer.
  bool head_complete() {
    head_done = true;
    if (is_redirect(status) && follow) {
      redirect_to = follow(status, headers);
      if (redirect_to) return false;
    }
    if (success() && max_body) {
      // A length that is missing, not a plain number or too big for 64 bits is passed over, since
      // body_piece() counts the real bytes anyway. With a cap of 1000, an announced 1000 goes on
      // and 1001 fails here.
      if (const auto length = find_header(headers, "Content-Length")) {
        std::uint64_t announced = 0;
        const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
        if (ec == std::errc() && end == length->data() + length->size() && announced > *max_body) {
          callback_error = too_large();
          return false;
        }
      }
    }
    // Only a 2xx body goes to the handler. An error answer's body is collected instead, so that
    // stream() can put it into its HttpError.
    if (streaming && success()) {
      deliver = true;
      const bool go_on = !handler->on_open || handler->on_open(head());
      // Silence is measured from when the handler is done, not from when the bytes came.
      last_activity = Clock::now();
      if (!go_on) stopped = true;
      return go_on;
    }
    return true;
  }

  bool header_line(std::string_view raw) {
    last_activity = Clock::now();
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line starts a new answer, so an interim 1xx head leaves none of its headers in the
    // final one.
    if (line.starts_with("HTTP/")) {
      status = 0;
      headers.clear();
      head_done = false;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // "HTTP/1.1 404 Not Found" gives 404: digits are read from after the first space up to the
        // first other character. Without digits the status is 0.
        int code = 0;
        for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
          code = code * 10 + (line[i] - '0');
        status = code;
      }
      return true;
    }
    if (line.empty()) {
      // The blank line after a 1xx head is passed over because the real answer is still to come,
      // and head_done prevents a second run for the same answer.
      if (status >= 200 && !head_done) return head_complete();
      return true;
    }
    // A line that begins with white space continues the previous header's value and is joined to
    // it with one space.
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().value += ' ';
      headers.back().value += trim_header_space(line);
      return true;
    }
    // Only the first colon splits, so a value such as a Location address keeps its own. A line
    // without one is skipped and does not fail the answer.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    headers.push_back(Header{std::string(trim_header_space(line.substr(0, colon))),
                             std::string(trim_header_space(line.substr(colon + 1)))});
    return true;
  }

  // Sends body bytes where the answer's kind wants them: to the handler for a streamed 2xx, whole
  // into body for another 2xx, capped into body for the rest. After a false, transfer() tells a
  // wanted stop from a failure by stopped, redirect_to and callback_error.
  bool body_piece(std::string_view piece) {
    last_activity = Clock::now();
    if (redirect_to) return false;
    received += piece.size();
    // Streamed bytes are counted too, so the cap holds even where nothing is stored. The piece
    // that crosses it is not delivered, not even in part.
    if (success() && max_body && received > *max_body) {
      callback_error = too_large();
      return false;
    }
    if (deliver) {
      const bool go_on = !handler->on_chunk || handler->on_chunk(piece);
      last_activity = Clock::now();
      if (!go_on) stopped = true;
      return go_on;
    }
    if (success()) {
      body.append(piece);
      return true;
    }
    // An error answer's body only explains the status: what passes the cap is not waited for.
    body.append(piece.substr(0, error_body_cap - std::min(error_body_cap, body.size())));
    // With a cap of 10 and 8 bytes kept, a piece of 5 has just added 2. The body is then full and
    // the transfer is stopped, which still counts as an answer.
    if (body.size() < error_body_cap) return true;
    stopped = true;
    return false;
  }
};

// curl reads a return value other than the byte count as a refusal and ends with
// CURLE_WRITE_ERROR. Exceptions stop here because they must not unwind through curl's C code;
// callback_error carries them to transfer().
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t len = size * n;
  try {
    return hop->header_line(std::string_view(data, len)) ? len : 0;
  } catch (const std::exception& e) {
    hop->callback_error = HttpError::of(HttpErrorKind::Other, fmt::format("the answer's reader failed: {}", e.what()));
  } catch (...) {
    hop->callback_error = HttpError::of(HttpErrorKind::Other, "the answer's reader failed");
  }
  return 0;
}

// Follows the same return and exception rules as on_header(). What a stream handler's on_chunk
// throws is caught here.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t len = size * n;
  try {
    return hop->body_piece(std::string_view(data, len)) ? len : 0;
  } catch (const std::exception& e) {
    hop->callback_error = HttpError::of(HttpErrorKind::Other, fmt::format("the answer's reader failed: {}", e.what()));
  } catch (...) {
    hop->callback_error = HttpError::of(HttpErrorKind::Other, "the answer's reader failed");
  }
  return 0;
}

// Upload progress counts as activity: a large body going up slowly is not a silent server.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  auto* hop = static_cast<Hop*>(user);
  // curl calls this even when nothing moves, so only a changed count renews the activity time.
  // Received bytes are noted by the header and body callbacks.
  if (sent != hop->uploaded) {
    hop->uploaded = sent;
    hop->last_activity = Clock::now();
  }
  return 0;
}

// Groups curl's codes into the kinds that message() words differently; a code not listed becomes
// Other. A proxy that cannot be resolved counts as a connect failure, like the host itself.
HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorKind::Tls;
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpErrorKind::Decode;
    default:
      return HttpErrorKind::Other;
  }
}

// Made once per request by limits_of(). deadline is set exactly when total is, which
// set_time_limits() relies on when it names the total in its message.
struct Limits {
  std::optional<Clock::time_point> deadline;
  std::optional<milliseconds> total;
  std::optional<milliseconds> connect;
  std::optional<milliseconds> idle;
};

// A cancel that came before the handle was registered is not lost, because drive() asks the flag
// before its first wait.
void attach(const std::optional<CancelToken>& token, CURLM* multi) {
  if (!token) return;
  std::lock_guard lock(token->state()->mutex);
  token->state()->waiting.push_back(multi);
}

// Waits for a cancel() in progress, which holds the same mutex. After the return this token can no
// longer reach the handle, so it may be destroyed.
void detach(const std::optional<CancelToken>& token, CURLM* multi) {
  if (!token) return;
  std::lock_guard lock(token->state()->mutex);
  std::erase(token->state()->waiting, multi);
}

struct SlistDeleter {
  const curl::Library* c;
  void operator()(curl_slist* l) const { c->slist_free_all(l); }
};
struct EasyDeleter {
  const curl::Library* c;
  void operator()(CURL* e) const { c->easy_cleanup(e); }
};

using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// POST, PUT and PATCH count as sending a body even when it is empty, so set_method() tells curl a
// size of 0. A body given with another method, such as DELETE, is sent as well.
bool sends_body(const std::string& method, const std::string& body) {
  return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

// The request's header lines as curl takes them; `has_user_agent` says whether they name one.
HeaderList header_list(const curl::Library& c, const Headers& headers, bool with_body, bool& has_user_agent) {
  // The finished list must outlive the transfer, because curl keeps the pointer and does not copy
  // the lines.
  curl_slist* raw_list = nullptr;
  bool has_content_type = false;
  has_user_agent = false;
  for (const auto& h : headers) {
    has_content_type = has_content_type || core::ascii::equal_ignoring_case(h.name, "Content-Type");
    has_user_agent = has_user_agent || core::ascii::equal_ignoring_case(h.name, "User-Agent");
    // curl sends "Name;" as a header with an empty value; "Name:" would remove it.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    raw_list = c.slist_append(raw_list, line.c_str());
  }
  // No 100-continue round trip before large uploads.
  raw_list = c.slist_append(raw_list, "Expect:");
  // curl would otherwise label a body as a URL-encoded form.
  if (with_body && !has_content_type) raw_list = c.slist_append(raw_list, "Content-Type:");
  return HeaderList(raw_list, SlistDeleter{&c});
}

// The options every hop sets: its address, the safe protocol and TLS settings, the callbacks.
void set_common_options(const curl::Library& c, CURL* e, Hop& hop, curl_slist* list, const std::string& no_proxy,
                        char* errbuf, const std::string& user_agent, bool idle_limited) {
  c.easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  c.easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  // Keeps curl from using signals for time-outs, which would act on the whole process and do not
  // suit requests on several threads.
  c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // exchange() follows redirects itself, so that each new address passes the scheme, credential
  // and redirect_allowed checks.
  c.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host; a verified chain alone would also
  // accept another host's certificate.
  c.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy's answer to CONNECT would otherwise come through on_header() and be read as a head of
  // the server's.
  c.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  c.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  c.easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
  c.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(e, CURLOPT_HTTPHEADER, list);
  // The text is empty when the request brings its own User-Agent, which is then already in the
  // list.
  if (!user_agent.empty()) c.easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
  c.easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  // The Hop is passed by address, so it must stay in place until the transfer is over.
  c.easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  c.easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  c.easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  if (idle_limited) {
    c.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    c.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    c.easy_setopt(e, CURLOPT_XFERINFODATA, &hop);
  }
}

// HEAD has to use NOBODY: with only a custom method curl would wait for a body that does not come.
// A GET without a body needs no option, being curl's default.
void set_method(const curl::Library& c, CURL* e, const std::string& method, const std::string& body, bool with_body) {
  if (method == "HEAD") {
    c.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    // The explicit size lets a body with NUL bytes go out whole. curl does not copy what
    // POSTFIELDS points to, so body must stay unchanged until the transfer ends.
    c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    c.easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    // POSTFIELDS selects a POST; this replaces only the method's name in the request and keeps the
    // body handling.
    if (method != "POST") c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// The time limits that curl keeps; a deadline already passed is a time-out before any traffic.
Result<void> set_time_limits(const curl::Library& c, CURL* e, const Limits& limits) {
  if (limits.deadline) {
    // Each hop gets what is left and not the full time: with a total of 10000 ms and 3000 ms used
    // before a redirect, the next hop gets 7000.
    const auto left = std::chrono::duration_cast<milliseconds>(*limits.deadline - Clock::now()).count();
    // Zero must not reach curl, which would take it as no limit at all.
    if (left <= 0)
      return std::unexpected(
          HttpError::of(HttpErrorKind::Timeout, fmt::format("the request timed out after {} ms", limits.total->count())));
    c.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }
  if (limits.connect) c.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect->count()));
  return {};
}

// How the multi loop ended: curl's result when the transfer finished, else why it was left.
struct LoopEnd {
  // Means something only when done is set; a loop left early still has CURLE_OK here.
  CURLcode result = CURLE_OK;
  bool done = false;
  bool cancelled = false;
  bool idle = false;
  std::optional<std::string> multi_error;
};

// Drives the transfer until it finishes, is cancelled, goes quiet past the idle limit or curl fails.
LoopEnd drive(const curl::Library& c, CURLM* multi, Hop& hop, const Limits& limits,
              const std::optional<CancelToken>& cancel, const std::function<bool()>& cancelled_when) {
  LoopEnd end;
  hop.last_activity = Clock::now();
  while (true) {
    // Asked before every step, so a request cancelled before its first step sends nothing.
    if ((cancel && cancel->cancelled()) || (cancelled_when && cancelled_when())) {
      end.cancelled = true;
      return end;
    }
    int running = 0;
    const CURLMcode mc = c.multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      end.multi_error = c.multi_strerror(mc);
      return end;
    }
    int left = 0;
    // The message belongs to curl and does not outlast the handle's removal, so the result is
    // copied out of it.
    while (CURLMsg* msg = c.multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        end.result = msg->data.result;
        end.done = true;
      }
    }
    if (end.done) return end;
    // Without this exit, a transfer that is gone but left no message would keep the loop polling.
    if (running == 0) {
      end.multi_error = "the transfer ended without a result";
      return end;
    }
    int wait_ms = cancelled_when ? kCancelPollMs : kPollMs;
    if (limits.idle) {
      const auto quiet = std::chrono::duration_cast<milliseconds>(Clock::now() - hop.last_activity);
      if (quiet >= *limits.idle) {
        end.idle = true;
        return end;
      }
      // With a limit of 5000 ms and 4700 ms of silence the wait is at most 301 ms, so the limit is
      // noticed as it passes and not a full interval later. The check above guarantees a positive
      // difference.
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, (*limits.idle - quiet).count() + 1));
    }
    // A wake-up sent before the wait begins makes it return at once, so a cancel between the check
    // at the top of the loop and this call is not missed.
    c.multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
}

// The transport failure of a finished transfer whose result is not CURLE_OK.
HttpError failure_of(const curl::Library& c, CURLcode result, const char* errbuf, curl_off_t connect_us,
                     const Limits& limits) {
  // curl fills the buffer when it has something specific to say; otherwise the general text for
  // the code serves.
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(c.easy_strerror(result));
  const HttpErrorKind kind = kind_of(result);
  if (kind == HttpErrorKind::Timeout) {
    // curl has one code for both time-outs. A connect time of 0 says no connection was made, and
    // the connect limit is then named if it is no longer than the total: connect 5000 with total
    // 30000 names 5000, connect 30000 with total 10000 names the total.
    const bool connect_limited =
        connect_us == 0 && limits.connect && (!limits.total || *limits.connect <= *limits.total);
    if (connect_limited) return HttpError::of(kind, fmt::format("could not connect within {} ms", limits.connect->count()));
    const long long total = limits.total ? limits.total->count() : 0;
    return HttpError::of(kind, fmt::format("the request timed out after {} ms", total));
  }
  if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL)
    return HttpError::of(kind, fmt::format("invalid address: {}", detail));
  // These keep the kind that kind_of() gave and change only the wording.
  if (result == CURLE_RECV_ERROR || result == CURLE_PARTIAL_FILE || result == CURLE_GOT_NOTHING ||
      result == CURLE_SEND_ERROR || result == CURLE_HTTP2 || result == CURLE_HTTP2_STREAM)
    return HttpError::of(kind, fmt::format("the connection broke: {}", detail));
  return HttpError::of(kind, detail);
}

// Runs one hop to its end. Errors are transport failures; any answer (whatever its status) is success.
Result<void> transfer(const curl::Library& c, Hop& hop, const std::string& method, const Headers& headers, const std::string& body,
                      const ClientOptions& options, const Limits& limits, const std::optional<CancelToken>& cancel,
                      const std::function<bool()>& cancelled_when) {
  // A new easy handle for each hop means that no option, header or method of the previous hop
  // carries over.
  std::unique_ptr<CURL, EasyDeleter> easy(c.easy_init(), EasyDeleter{&c});
  if (!easy) return std::unexpected(HttpError::of(HttpErrorKind::Other, "the HTTP library could not make a request"));
  CURL* e = easy.get();
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  const bool with_body = sends_body(method, body);
  bool has_user_agent = false;
  const HeaderList list = header_list(c, headers, with_body, has_user_agent);
  const std::string no_proxy = no_proxy_list();
  set_common_options(c, e, hop, list.get(), no_proxy, errbuf.data(), has_user_agent ? std::string() : options.user_agent,
                     limits.idle.has_value());
  set_method(c, e, method, body, with_body);
  // May return early, so it comes before the multi handle is made: that handle has no owning
  // object to free it.
  VX_TRY(set_time_limits(c, e, limits));

  CURLM* multi = c.multi_init();
  if (!multi) return std::unexpected(HttpError::of(HttpErrorKind::Other, "the HTTP library could not make a request"));
  c.multi_add_handle(multi, e);
  attach(cancel, multi);
  const LoopEnd end = drive(c, multi, hop, limits, cancel, cancelled_when);
  detach(cancel, multi);
  curl_off_t connect_us = 0;
  c.easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_us);
  // A transfer that succeeded without a complete head from the callbacks takes the status that
  // curl recorded.
  if (!hop.head_done && end.done && end.result == CURLE_OK) {
    long code = 0;
    c.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    hop.status = static_cast<int>(code);
    hop.head_done = true;
  }
  // The easy handle leaves the multi handle before either is destroyed, the order curl asks for.
  c.multi_remove_handle(multi, e);
  c.multi_cleanup(multi);

  // The order decides what is reported. Cancelling and silence come first, since end.result says
  // nothing after an early exit, and callback_error precedes curl's result, which would only tell
  // of a refused write.
  if (end.cancelled) return std::unexpected(HttpError::of(HttpErrorKind::Cancelled, "the request was cancelled"));
  if (end.idle)
    return std::unexpected(
        HttpError::of(HttpErrorKind::Timeout, fmt::format("no data arrived for {} ms", limits.idle->count())));
  if (hop.callback_error) return std::unexpected(*hop.callback_error);
  if (end.multi_error) return std::unexpected(HttpError::of(HttpErrorKind::Other, *end.multi_error));
  if (end.result == CURLE_OK) return {};
  // A refused write is no failure when it was wanted: the handler had enough, an error body was
  // full, or a redirect is to be followed.
  if (end.result == CURLE_WRITE_ERROR && (hop.stopped || hop.redirect_to)) return {};
  return std::unexpected(failure_of(c, end.result, errbuf.data(), connect_us, limits));
}

// The request's time limits, each the client's where the request sets none.
Limits limits_of(const Request& request, const ClientOptions& options) {
  Limits limits;
  limits.total = request.timeout ? request.timeout : options.timeout;
  limits.connect = request.connect_timeout ? request.connect_timeout : options.connect_timeout;
  // The idle limit has no client-wide fallback.
  limits.idle = request.idle_timeout;
  if (limits.total) limits.deadline = Clock::now() + *limits.total;
  return limits;
}

// The request sent on to a redirect's target: credentials go only to the same origin, and a 303
// (but for HEAD), or a 301 or 302 after a POST, turns it into a GET without a body.
void redirect_request(const curl::Library& c, const Origin& origin, const Hop& hop, std::string& method,
                      Headers& headers, std::string& body) {
  const auto next = origin_of(c, *hop.redirect_to);
  // origin is that of the hop just made, not of the first address. A target that cannot be parsed
  // counts as a foreign one.
  if (!next || !(*next == origin)) drop_credentials(headers);
  // A 303 turns PUT into GET, a 301 turns POST into GET but leaves PUT as it is, and 307 and 308
  // repeat method and body unchanged.
  const bool to_get = (hop.status == 303 && method != "HEAD") ||
                      ((hop.status == 301 || hop.status == 302) && method == "POST");
  if (to_get) {
    method = "GET";
    body.clear();
    // These describe the body just dropped and would announce one that the GET does not send.
    std::erase_if(headers, [](const Header& h) {
      return core::ascii::equal_ignoring_case(h.name, "Content-Type") || core::ascii::equal_ignoring_case(h.name, "Content-Length");
    });
  }
}

// Follows redirects hop by hop; gives the final hop (any status) or a transport error.
Result<Hop> exchange(const Request& request, const ClientOptions& options, const StreamHandler* handler) {
  // This check and the next come before curl::library(), so a malformed or already cancelled
  // request does not open the library.
  if (auto bad = check_request(request.method, request.headers)) return std::unexpected(*bad);
  if ((request.cancel && request.cancel->cancelled()) || (request.cancelled_when && request.cancelled_when()))
    return std::unexpected(HttpError::of(HttpErrorKind::Cancelled, "the request was cancelled"));
  const curl::Library& c =
      *VX_TRY_AS(curl::library(), [](const auto& why) { return HttpError::of(HttpErrorKind::Other, why); });

  const Limits limits = limits_of(request, options);
  // Working copies that change from hop to hop; the caller's request stays as it was.
  std::string url = request.url;
  std::string method = request.method;
  Headers headers = request.headers;
  std::string body = request.body;

  for (int redirects = 0;; ++redirects) {
    auto origin = VX_TRY(origin_of(c, url));
    // After a redirect to another origin the credentials are already gone, so such a hop goes on
    // without them and is not refused here.
    if (origin.scheme == "http" && !is_loopback(origin) && carries_credentials(headers))
      return std::unexpected(HttpError::of(
          HttpErrorKind::Other,
          fmt::format("refusing to send credentials to {} over plain http: use an https address (plain http is "
                      "allowed only for 127.0.0.1, localhost and [::1])",
                      origin.host)));

    Hop hop;
    hop.url = url;
    hop.streaming = handler != nullptr;
    hop.handler = handler;
    hop.max_body = request.max_body;
    // Runs inside curl's header callback, while the transfer is still going. Returning nothing
    // makes the redirect answer itself the final one, which send() and stream() report as a status
    // error.
    hop.follow = [&](int, const Headers& answer) -> std::optional<std::string> {
      // redirects counts those already followed: with max_redirects 2, the first two hops may lead
      // on and the third may not, and 0 follows none.
      if (redirects >= request.max_redirects) return std::nullopt;
      const auto location = find_header(answer, "Location");
      if (!location || location->empty()) return std::nullopt;
      auto target = resolve(c, url, std::string(*location));
      // origin_of() also turns away a target that is not http or https, before the caller's
      // predicate sees it.
      if (!target || !origin_of(c, *target)) return std::nullopt;
      if (request.redirect_allowed && !request.redirect_allowed(*target)) return std::nullopt;
      return target;
    };
    VX_TRY(transfer(c, hop, method, headers, body, options, limits, request.cancel, request.cancelled_when));
    if (!hop.redirect_to) {
      // The function refers to this loop's locals, which end with the return.
      hop.follow = nullptr;
      return hop;
    }

    redirect_request(c, origin, hop, method, headers, body);
    url = *hop.redirect_to;
  }
}

// Line ends and tabs become spaces one for one, so comparing the lengths below still tells whether
// text was cut off. cap counts bytes, not characters.
std::string one_line(std::string_view s, std::size_t cap) {
  std::string out;
  for (char c : s) {
    if (out.size() >= cap) break;
    out += (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
  }
  // Do not end inside a UTF-8 sequence.
  if (s.size() > out.size()) {
    // Steps back over the continuation bytes and then over their lead byte. A shortened text that
    // ends in a multi-byte character loses that character even if it was whole; one that ends in
    // ASCII loses nothing.
    std::size_t cut = out.size();
    while (cut > 0 && (static_cast<unsigned char>(out[cut - 1]) & 0xC0) == 0x80) --cut;
    if (cut > 0 && static_cast<unsigned char>(out[cut - 1]) >= 0xC0) --cut;
    out.resize(cut);
  }
  return std::string(trim_header_space(out));
}

// What the OAuth token endpoints' error codes mean, for an answer that carries no description.
std::optional<std::string_view> oauth_error_words(std::string_view code) {
  // Codes are matched exactly. For one not listed, server_words() shows the code itself.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> words = {{
      {"invalid_grant", "the sign-in has expired or was revoked"},
      {"invalid_client", "the app's client id or secret was refused"},
      {"invalid_request", "the request was refused as incomplete"},
      {"unauthorized_client", "this app may not use this kind of sign-in"},
      {"unsupported_grant_type", "this kind of sign-in is not supported"},
      {"invalid_scope", "the access asked for was refused"},
  }};
  for (const auto& [c, w] : words)
    if (c == code) return w;
  return std::nullopt;
}

// The server's own words in a JSON error answer: an OAuth "error_description" or "error" code,
// "error" as a sentence (Ollama) or as an object with a "message" (Google, Microsoft Graph and
// the OpenAI-style services), or a top-level "message". An empty text when the body is JSON
// without any of these; none when it is not a JSON object, so its text is shown as it is.
std::optional<std::string> server_words(std::string_view body) {
  auto doc = core::json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  // A missing key and a value that is not a string both read as empty, so each lookup falls
  // through to the next.
  const auto text_at = [](const nlohmann::json& object, const char* key) -> std::string {
    const auto v = object.find(key);
    return v != object.end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  if (auto description = text_at(*doc, "error_description"); !description.empty()) return description;
  // "invalid_grant" alone becomes "the sign-in has expired or was revoked", while a sentence or an
  // unknown code is returned as it is.
  if (auto error = text_at(*doc, "error"); !error.empty()) {
    if (auto words = oauth_error_words(error)) return std::string(*words);
    return error;
  }
  if (const auto error = doc->find("error"); error != doc->end() && error->is_object())
    if (auto message = text_at(*error, "message"); !message.empty()) return message;
  return text_at(*doc, "message");
}

}  // namespace

// Gives the first match. The view points into headers and is good only while they live unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (core::ascii::equal_ignoring_case(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// The names that count as secret without being marked; the request check, the plain-http refusal
// and the redirect handling all rely on them. A secret under another name has to be added with
// secret_header(), or it would follow a redirect to another origin.
bool is_credential_header(std::string_view name) {
  static constexpr std::array<std::string_view, 8> names = {
      "Authorization", "Proxy-Authorization", "Cookie",         "X-Api-Key",
      "Xi-Api-Key",    "X-Goog-Api-Key",      "Api-Key",        "Ocp-Apim-Subscription-Key"};
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return core::ascii::equal_ignoring_case(n, name); });
}

HttpError HttpError::of(HttpErrorKind kind, std::string detail) {
  HttpError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

// Keeps the answer's headers and body as received, so a caller can look into them; message() works
// out its words only when asked.
HttpError HttpError::of_status(int status, Headers headers, std::string body) {
  HttpError e;
  e.kind = HttpErrorKind::Status;
  e.status = status;
  e.headers = std::move(headers);
  e.body = std::move(body);
  return e;
}

std::string HttpError::message() const {
  switch (kind) {
    case HttpErrorKind::Connect:
      return "could not connect: " + detail;
    case HttpErrorKind::Tls:
      return "TLS failure: " + detail;
    case HttpErrorKind::Decode:
      return "could not read the answer: " + detail;
    case HttpErrorKind::Status: {
      // A JSON answer is shown by what it says, not as JSON.
      const auto words = server_words(body);
      // A JSON object without known words gives an empty text, and the message then has just the
      // status. A body that is not one, such as an HTML page, is shown by its first 300 bytes at
      // most.
      const std::string snippet = one_line(words ? *words : body, 300);
      return snippet.empty() ? fmt::format("the server answered {}", status)
                             : fmt::format("the server answered {}: {}", status, snippet);
    }
    case HttpErrorKind::Timeout:
    case HttpErrorKind::Cancelled:
    case HttpErrorKind::TooLarge:
    case HttpErrorKind::Other:
      break;
  }
  return detail;
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::lock_guard lock(state_->mutex);
  // Nothing here sets the flag back, so a used token also cancels later requests that carry it.
  state_->cancelled = true;
  // A transfer waits here only once the library is open.
  if (state_->waiting.empty()) return;
  if (const auto c = curl::library())
    for (CURLM* m : state_->waiting) (*c)->multi_wakeup(m);
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

Request Request::get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request Request::post(std::string url, std::string body, std::string_view content_type) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  // An empty content_type adds no header, and header_list() then keeps curl from adding its own.
  if (!content_type.empty()) r.headers.push_back(Header{"Content-Type", std::string(content_type)});
  return r;
}

namespace {
// Serves both json() overloads, whose JSON types differ; the ordered one keeps its keys in
// insertion order.
template <class J>
Request json_request(std::string method, std::string url, const J& body) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  // Writes compact text with non-ASCII characters left as UTF-8. Invalid UTF-8 is replaced, where
  // the library's default handler would throw.
  r.body = body.dump(-1, ' ', false, J::error_handler_t::replace);
  r.headers.push_back(Header{"Content-Type", "application/json"});
  r.headers.push_back(Header{"Accept", "application/json"});
  return r;
}
}  // namespace

Request Request::json(std::string method, std::string url, const Json& body) {
  return json_request(std::move(method), std::move(url), body);
}

Request Request::json(std::string method, std::string url, const nlohmann::ordered_json& body) {
  return json_request(std::move(method), std::move(url), body);
}

// Appends without looking for the same name, so adding a header twice sends both.
Request& Request::header(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value)});
  return *this;
}

// The third member marks the value as sensitive whatever the name: control bytes in it are
// refused, so is plain http to a remote host, and a redirect to another origin drops it.
Request& Request::secret_header(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value), true});
  return *this;
}

Request& Request::bearer(std::string_view token) { return secret_header("Authorization", fmt::format("Bearer {}", token)); }

// Covers the whole request with its redirects, and takes the place of the client's timeout.
Request& Request::with_timeout(milliseconds limit) {
  timeout = limit;
  return *this;
}

Request& Request::with_cancel(CancelToken token) {
  cancel = std::move(token);
  return *this;
}

// drive() calls the predicate on the transfer's own thread, waiting about 50 ms at most between
// calls, so a slow one holds up the transfer. It works beside a token: either can cancel.
Request& Request::with_cancel_when(std::function<bool()> cancelled) {
  cancelled_when = std::move(cancelled);
  return *this;
}

Request& Request::with_limits(const AnswerLimits& limits) {
  max_body = limits.max_body;
  // An idle_timeout set earlier survives limits that name none, whereas max_body is replaced in
  // any case.
  if (limits.idle) idle_timeout = limits.idle;
  return *this;
}

// Parses anew at each call. Text that is not JSON gives a Decode error, although the HTTP exchange
// itself succeeded.
Result<Json> Response::json() const {
  auto parsed = core::json::parse(body);
  if (!parsed) return std::unexpected(HttpError::of(HttpErrorKind::Decode, parsed.error().message()));
  return std::move(*parsed);
}

// Does the loading ahead of the first request. The result can be dropped because library() keeps a
// failure, which exchange() then reports.
void open_http_library() { (void)curl::library(); }

Result<Response> HttpClient::send(const Request& request) const {
  if (options_.own_process) return http_process::send(request, options_);
  auto hop = VX_TRY(exchange(request, options_, nullptr));
  // exchange() counts any answer as success, so the status is judged here. A redirect that was not
  // followed is outside 2xx and becomes a Status error too.
  if (hop.status < 200 || hop.status >= 300)
    return std::unexpected(HttpError::of_status(hop.status, std::move(hop.headers), std::move(hop.body)));
  Response r;
  r.status = hop.status;
  r.headers = std::move(hop.headers);
  // The address that finally answered, which differs from request.url after a redirect.
  r.url = std::move(hop.url);
  r.body = std::move(hop.body);
  return r;
}

Result<Json> HttpClient::send_json(const Request& request) const {
  auto r = VX_TRY(send(request));
  return r.json();
}

// Success means a 2xx answer whose body went to the handler, to its end or until the handler
// returned false; the result does not tell the two apart. For another status this path does not
// call the handler, and the collected body is in the error.
Result<void> HttpClient::stream(const Request& request, const StreamHandler& handler) const {
  if (options_.own_process) return http_process::stream(request, options_, handler);
  auto hop = VX_TRY(exchange(request, options_, &handler));
  if (hop.status < 200 || hop.status >= 300)
    return std::unexpected(HttpError::of_status(hop.status, std::move(hop.headers), std::move(hop.body)));
  return {};
}

}  // namespace vorbellix::net
