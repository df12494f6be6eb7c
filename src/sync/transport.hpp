#pragma once
// The sync service client. Every call goes through one request path built on the account client:
// the session's bearer token, one renewal after a refused token, strict reading of the answer, the
// mapping of error answers to SyncTransportError, and up to three attempts for server failures and
// requests that got no answer, with jittered back-off. Nothing here logs; tokens never leave the
// request headers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/api.hpp"
#include "account/runtime_source.hpp"
#include "core/try.hpp"
#include "sync/wire.hpp"

namespace vorbellix::sync::transport {

struct SyncTransportError {
  enum class Kind {
    CursorExpired,  // "the sync cursor expired"
    SyncOff,        // "sync is off for this account"
    SignedOut,      // "this device is signed out"
    KeyVersion,     // "the account's sync key is version {}"
    AlreadyOn,      // "sync is already on for this account (key version {})"
    TooLarge,       // "the push is too large (at most {} bytes)"
    RateLimited,    // "rate limited"
    ServerFailed,   // "the sync server failed ({})"
    Refused,        // "the sync server refused the request ({} {})"
    Keychain,       // "the keyring did not hand over this computer's session"
    Unexpected,     // "unexpected answer from the sync server: {}"
    Request,        // "sync request failed: {}"
  };
  Kind kind = Kind::Unexpected;
  std::uint64_t purged_before_seq = 0;     // CursorExpired
  std::uint64_t last_seq = 0;              // CursorExpired
  std::uint32_t key_version = 0;           // KeyVersion, AlreadyOn
  std::uint64_t max_bytes = 0;             // TooLarge
  std::optional<std::uint64_t> retry_after;  // RateLimited, in seconds
  std::uint16_t status = 0;                // ServerFailed, Refused
  std::string code;                        // Refused
  std::string text;                        // Unexpected, Request

  bool retriable() const { return kind == Kind::ServerFailed || kind == Kind::Request; }
  bool operator==(const SyncTransportError&) const = default;

  static SyncTransportError of(Kind kind) {
    SyncTransportError e;
    e.kind = kind;
    return e;
  }
  static SyncTransportError with_text(Kind kind, std::string text) {
    SyncTransportError e = of(kind);
    e.text = std::move(text);
    return e;
  }
  static SyncTransportError unexpected(std::string text) { return with_text(Kind::Unexpected, std::move(text)); }
  static SyncTransportError with_status(Kind kind, std::uint16_t status, std::string code = {}) {
    SyncTransportError e = of(kind);
    e.status = status;
    e.code = std::move(code);
    return e;
  }
  static SyncTransportError with_key_version(Kind kind, std::uint32_t version) {
    SyncTransportError e = of(kind);
    e.key_version = version;
    return e;
  }
};

template <class T>
using Result = std::expected<T, SyncTransportError>;

// The display text.
std::string error_message(const SyncTransportError& e);
// A number of the error details: the member's value when details is an object and the member a
// non-negative integer.
std::optional<std::uint64_t> details_u64(const std::optional<Json>& details, std::string_view member);
SyncTransportError map_api_error(const account::api::ApiError& e);

struct RetryPolicy {
  std::chrono::milliseconds base{1'000};
  std::chrono::milliseconds longest{8'000};
  int attempts = 3;
};

inline constexpr std::uint64_t kDefaultMaxPushBytes = 4'194'304;
inline constexpr std::uint64_t kPullPageCap = 500;
inline constexpr std::uint64_t kManifestPageCap = 5'000;
inline constexpr auto kPushTimeout = std::chrono::seconds(120);
// The largest answer body taken from the sync service: a pull page of sealed records is larger than
// the other account answers.
inline constexpr std::size_t kMaxAnswerBytes = 64u << 20;

// The waiting between attempts and its random factor, replaceable for tests.
struct Pacing {
  // Waits `delay`; false when the wait was cut short (the task is stopping), which ends the retries.
  std::function<bool(std::chrono::nanoseconds)> sleep;
  // Two random bytes, little-endian; nothing when the random source fails (the delay is then unscaled).
  std::function<std::optional<std::uint16_t>()> random16;
};
// Waits as the account's tasks wait (cut short when the task running it is asked to stop), with
// random factors from the system's source. The account runtime a wait is taken with is asked of
// `runtime` at each wait; none ends the retries.
Pacing account_pacing(account::RuntimeSource runtime);

// The account client a request is sent with, asked for at each request: the application's is made from
// the settings as they are then, so a changed service address is used from the next request on.
using ClientSource = std::function<std::shared_ptr<const account::api::AccountClient>()>;
// A source that always hands out `client`.
ClientSource fixed_client(std::shared_ptr<const account::api::AccountClient> client);

// One per engine; built with the engine and not changed afterwards.
struct SyncTransport {
  ClientSource client;
  RetryPolicy policy;
  Pacing pacing;
};

// The delay before retry n: min(base * 2^n, longest), scaled by 0.5 + r / 65536.
std::chrono::nanoseconds backoff_delay(const RetryPolicy& policy, int n, std::optional<std::uint16_t> r);

// The common request path: `path` may carry its query. The answer's JSON goes to `read`.
template <class T>
using Reader = std::function<core::json::De<T>(const Json&)>;
[[nodiscard]] Result<Json> request_json(const SyncTransport& t, std::string_view method, std::string_view path,
                                        const std::optional<Json>& body,
                                        std::optional<std::chrono::milliseconds> timeout,
                                        const Reader<Json>& read);
template <class T>
[[nodiscard]] Result<T> request(const SyncTransport& t, std::string_view method, std::string_view path,
                                const std::optional<Json>& body, std::optional<std::chrono::milliseconds> timeout,
                                const Reader<T>& read) {
  std::optional<T> out;
  VX_TRY(request_json(t, method, path, body, timeout, [&](const Json& v) -> core::json::De<Json> {
    out = VX_TRY(read(v));
    return Json(nullptr);
  }));
  return std::move(*out);
}

// Milliseconds since 1970 of an RFC 3339 time with an offset; Unexpected "server_time <text>" for
// anything else, or a time before 1970.
[[nodiscard]] Result<std::int64_t> parse_server_time(std::string_view text);

[[nodiscard]] Result<PushReply> push_records(const SyncTransport& t, const std::vector<OutgoingRecord>& records);
[[nodiscard]] Result<RemoteStatus> get_status(const SyncTransport& t);

// "after=..&limit=..[&horizon=..][&kinds=..]", limit capped at 500.
std::string pull_query(std::uint64_t after, std::uint64_t limit, std::optional<std::uint64_t> horizon,
                       const std::vector<std::string>& kinds);
[[nodiscard]] Result<WirePullPage> pull_page(const SyncTransport& t, std::uint64_t after, std::uint64_t limit,
                                             std::optional<std::uint64_t> horizon,
                                             const std::vector<std::string>& kinds);
// A pull page as the pull loop works with it: records decoded, the server time in milliseconds.
struct PullPage {
  std::vector<RemoteRecord> records;
  bool has_more = false;
  std::uint64_t next_after = 0;
  std::uint64_t purged_before_seq = 0;
  std::optional<Usage> usage;
  std::int64_t server_time_ms = 0;
};
[[nodiscard]] Result<PullPage> convert_page(const WirePullPage& page);

// Every page of the manifest, entries in page order with their record ids lower-cased. The walk
// ends when a page says there is no more. A page that claims more but holds no entry, or whose
// position does not move forward, cannot be finished: that fails as Unexpected, since a partial
// list would make the reconciliation take records the service still holds for lost.
[[nodiscard]] Result<std::vector<WireManifestEntry>> get_manifest(const SyncTransport& t, std::uint64_t page_size);

[[nodiscard]] Result<KeyBackups> get_keys(const SyncTransport& t);
[[nodiscard]] Result<void> put_keys(const SyncTransport& t, std::uint32_t key_version,
                                    const std::vector<vorbellix_sync::WrappedKey>& keys);

}  // namespace vorbellix::sync::transport
