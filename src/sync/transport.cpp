/*
 * Talks to the sync server: builds each request, sends it with retries, and turns the answer into
 * the types the rest of sync uses. Nearly all the calls at the end go through the same steps, in
 * which a typed reader checks the JSON and every failure becomes a SyncTransportError. Whether a
 * failure is tried again depends on that error, while the policy limits the attempts and the
 * pacing supplies the waits and the random numbers. Pulls are split into fetching a page and
 * converting it, whereas the manifest is followed page by page to its end.
 */
#include "sync/transport.hpp"

#include <fmt/format.h>

#include <cmath>

#include "account/runtime.hpp"
#include "core/percent.hpp"
#include "core/rfc3339.hpp"
#include "text/case.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::sync::transport {

namespace api = account::api;

namespace {

using ApiKind = api::ApiError::Kind;

std::uint32_t key_version_of(const std::optional<Json>& details) {
  const auto v = details_u64(details, "key_version");
  // Zero stands for a version that is absent or does not fit. Without the range check 4294967297
  // would be cut down to 1 and look like a real version.
  if (!v || *v > 0xFFFFFFFFull) return 0;
  return static_cast<std::uint32_t>(*v);
}

std::string query_pair(std::string_view name, std::string_view value) {
  return core::form_encode(name) + "=" + core::form_encode(value);
}

}  // namespace

std::string error_message(const SyncTransportError& e) {
  using K = SyncTransportError::Kind;
  switch (e.kind) {
    case K::CursorExpired: return "the sync cursor expired";
    case K::SyncOff: return "sync is off for this account";
    case K::SignedOut: return "this device is signed out";
    case K::KeyVersion: return fmt::format("the account's sync key is version {}", e.key_version);
    case K::AlreadyOn: return fmt::format("sync is already on for this account (key version {})", e.key_version);
    case K::TooLarge: return fmt::format("the push is too large (at most {} bytes)", e.max_bytes);
    case K::RateLimited: return "rate limited";
    case K::ServerFailed: return fmt::format("the sync server failed ({})", e.status);
    case K::Refused: return fmt::format("the sync server refused the request ({} {})", e.status, e.code);
    case K::Keychain: return "the keyring did not hand over this computer's session";
    case K::Unexpected: return fmt::format("unexpected answer from the sync server: {}", e.text);
    case K::Request: return fmt::format("sync request failed: {}", e.text);
  }
  return {};
}

std::optional<std::uint64_t> details_u64(const std::optional<Json>& details, std::string_view member) {
  if (!details || !details->is_object()) return std::nullopt;
  auto it = details->find(member);
  // Negative numbers, fractions and numbers sent as strings count as absent; callers pick their
  // own fallback.
  if (it == details->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Failures without a usable HTTP answer are mapped first and the rest by status. The specific
// statuses must come before the general ones at the end: a 404 with the reason "sync_off" is
// SyncOff, any other 404 falls through to Refused, and a 503 becomes ServerFailed.
SyncTransportError map_api_error(const api::ApiError& e) {
  using K = SyncTransportError::Kind;
  switch (e.kind) {
    case ApiKind::Unreachable: return SyncTransportError::with_text(K::Request, e.text);
    case ApiKind::SignedOut: return SyncTransportError::of(K::SignedOut);
    case ApiKind::Keychain: return SyncTransportError::of(K::Keychain);
    case ApiKind::Unexpected: return SyncTransportError::unexpected(e.text);
    case ApiKind::Status: break;
  }
  const auto reason = e.reason.value_or("");
  const std::uint16_t s = e.status;
  if (s == 401) return SyncTransportError::of(K::SignedOut);
  if (s == 404 && e.reason && reason == "sync_off") return SyncTransportError::of(K::SyncOff);
  if (s == 409 && e.reason && reason == "exists")
    return SyncTransportError::with_key_version(K::AlreadyOn, key_version_of(e.details));
  if (s == 409 && e.reason && reason == "key_version")
    return SyncTransportError::with_key_version(K::KeyVersion, key_version_of(e.details));
  // The status alone decides here, whatever the reason says; positions missing from the details
  // are given as 0.
  if (s == 410) {
    SyncTransportError out = SyncTransportError::of(K::CursorExpired);
    out.purged_before_seq = details_u64(e.details, "purged_before_seq").value_or(0);
    out.last_seq = details_u64(e.details, "last_seq").value_or(0);
    return out;
  }
  if (s == 413) {
    SyncTransportError out = SyncTransportError::of(K::TooLarge);
    out.max_bytes = details_u64(e.details, "max_bytes").value_or(kDefaultMaxPushBytes);
    return out;
  }
  if (s == 429) {
    SyncTransportError out = SyncTransportError::of(K::RateLimited);
    out.retry_after = e.retry_after;
    return out;
  }
  if (s >= 500) return SyncTransportError::with_status(K::ServerFailed, s);
  return SyncTransportError::with_status(K::Refused, s, e.code);
}

Pacing account_pacing(account::RuntimeSource runtime) {
  Pacing p;
  p.sleep = [runtime = std::move(runtime)](std::chrono::nanoseconds d) {
    // The runtime is looked up at each wait and not kept, so the pacing does not hold one alive.
    // When there is none the wait reports false, which makes request_json give up.
    const auto rt = runtime ? runtime() : nullptr;
    if (!rt) return false;
    // Rounded up, so that a delay of less than a millisecond does not become no wait at all.
    return account::wait_for(*rt, account::current_stop(), std::chrono::ceil<std::chrono::milliseconds>(d));
  };
  p.random16 = []() -> std::optional<std::uint16_t> {
    std::array<std::uint8_t, 16> bytes{};
    if (!vorbellix_sync::fill_random(bytes)) return std::nullopt;
    // The first byte is the low half: 0x34 followed by 0x12 gives 0x1234.
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
  };
  return p;
}

// Doubles the base n times, caps it, then spreads it by a random factor. With a base of 1 s, n = 3
// and a cap above 8 s, d is 8 s, and r = 16384 gives a factor of 0.75, so 6 s.
std::chrono::nanoseconds backoff_delay(const RetryPolicy& policy, int n, std::optional<std::uint16_t> r) {
  using std::chrono::nanoseconds;
  const nanoseconds longest = policy.longest;
  nanoseconds d = policy.base;
  // Stops doubling once the cap is reached, so a large n does not keep multiplying.
  for (int i = 0; i < n && d < longest; ++i) d *= 2;
  if (d > longest) d = longest;
  if (!r) return d;
  // Runs from 0.5 at r = 0 to just under 1.5 at 65535. It is applied after the cap, so the result
  // can exceed policy.longest by almost half.
  const double factor = 0.5 + static_cast<double>(*r) / 65536.0;
  return nanoseconds(static_cast<std::int64_t>(std::floor(static_cast<double>(d.count()) * factor)));
}

ClientSource fixed_client(std::shared_ptr<const api::AccountClient> client) {
  return [client = std::move(client)] { return client; };
}

Result<Json> request_json(const SyncTransport& t, std::string_view method, std::string_view path,
                          const std::optional<Json>& body, std::optional<std::chrono::milliseconds> timeout,
                          const Reader<Json>& read) {
  // Every attempt of one request goes to the same address.
  const std::shared_ptr<const api::AccountClient> current = t.client();
  // current keeps the client alive for the whole loop, so this reference stays valid across the
  // waits.
  const api::AccountClient& client = *current;
  // Serialised once; every attempt sends the same text.
  const std::optional<std::string> text = body ? std::optional<std::string>(core::json::compact(*body)) : std::nullopt;
  for (int n = 0;; ++n) {
    auto sent = api::send_bearer(client, [&](const api::AccountClient& c) {
      net::Request r = text ? net::Request::post(c.url(path), *text, "application/json")
                            : net::Request::get(c.url(path));
      // post and get only settle whether there is a body; the real method is set here, which is
      // how a PUT is sent through post.
      r.method = std::string(method);
      r.header("Accept", "application/json");
      r.max_body = kMaxAnswerBytes;
      if (timeout) r.with_timeout(*timeout);
      return r;
    });
    SyncTransportError err;
    if (sent) {
      // The reader's error is reduced to its text so that read_answer can report it. A body that
      // does not read thus takes the same path through map_api_error as a bad status.
      auto value = api::read_answer<Json>(*sent, [&](const Json& v) -> std::expected<Json, std::string> {
        auto r = read(v);
        if (!r) return std::unexpected(r.error().text);
        return std::move(*r);
      });
      if (value) return std::move(*value);
      err = map_api_error(value.error());
    } else {
      err = map_api_error(sent.error());
    }
    // n counts from 0, so three attempts end at n = 2 without a further wait. With attempts at 1
    // or less the request is still sent once.
    if (!err.retriable() || n + 1 >= t.policy.attempts) return std::unexpected(err);
    const auto delay = backoff_delay(t.policy, n, t.pacing.random16 ? t.pacing.random16() : std::nullopt);
    // With no sleep function the next attempt follows at once. If the wait reports false, the
    // caller gets the error of the last attempt, not one about the wait.
    if (t.pacing.sleep && !t.pacing.sleep(delay)) return std::unexpected(err);
  }
}

Result<std::int64_t> parse_server_time(std::string_view text) {
  auto bad = [&] { return std::unexpected(SyncTransportError::unexpected("server_time " + std::string(text))); };
  const auto parsed = core::rfc3339::parse(text);
  if (!parsed) return bad();
  const std::int64_t ms = core::rfc3339::unix_ms(parsed->instant);
  // Truncated toward zero: a time just before 1970 must not round up to 0.
  if (parsed->instant.time_since_epoch().count() < 0) return bad();
  return ms;
}

Result<PushReply> push_records(const SyncTransport& t, const std::vector<OutgoingRecord>& records) {
  const Json body = push_body(records);
  const auto wire = VX_TRY(request<WirePushResponse>(
      t, "POST", "/sync/push", body, std::chrono::duration_cast<std::chrono::milliseconds>(kPushTimeout),
      read_push_response));
  PushReply reply;
  reply.results.reserve(wire.results.size());
  // Results keep the order of the answer and carry their record id, so a caller can match them by
  // id.
  for (const WirePushResult& r : wire.results) reply.results.emplace_back(r.record_id, push_outcome(r));
  reply.usage = wire.usage;
  // A server time that does not parse fails the whole call, although the server has already
  // answered the push.
  reply.server_time_ms = VX_TRY(parse_server_time(wire.server_time));
  return reply;
}

Result<RemoteStatus> get_status(const SyncTransport& t) {
  auto wire = VX_TRY(request<WireStatus>(t, "GET", "/sync/status", std::nullopt, std::nullopt, read_status));
  RemoteStatus s;
  s.enabled = wire.enabled;
  s.usage = wire.usage;
  s.server_time_ms = VX_TRY(parse_server_time(wire.server_time));
  s.key_version = wire.key_version;
  s.purged_before_seq = wire.purged_before_seq;
  s.last_seq = wire.last_seq;
  s.key_backups = std::move(wire.key_backups);
  return s;
}

std::string pull_query(std::uint64_t after, std::uint64_t limit, std::optional<std::uint64_t> horizon,
                       const std::vector<std::string>& kinds) {
  // pull_query(5, 0, 9, {}) gives "after=5&limit=0&horizon=9"; a limit above the page cap is
  // lowered to it.
  std::string q = query_pair("after", std::to_string(after)) + "&" +
                  query_pair("limit", std::to_string(std::min(limit, kPullPageCap)));
  if (horizon) q += "&" + query_pair("horizon", std::to_string(*horizon));
  // An empty list leaves the parameter out altogether; otherwise the kinds go into one value,
  // joined by commas.
  if (!kinds.empty()) {
    std::string joined;
    for (const auto& k : kinds) joined += (joined.empty() ? "" : ",") + k;
    q += "&" + query_pair("kinds", joined);
  }
  return q;
}

Result<WirePullPage> pull_page(const SyncTransport& t, std::uint64_t after, std::uint64_t limit,
                               std::optional<std::uint64_t> horizon, const std::vector<std::string>& kinds) {
  const std::string path = "/sync/pull?" + pull_query(after, limit, horizon, kinds);
  return request<WirePullPage>(t, "GET", path, std::nullopt, std::nullopt, read_pull_page);
}

Result<PullPage> convert_page(const WirePullPage& page) {
  PullPage out;
  out.records.reserve(page.records.size());
  for (const WireRecord& r : page.records) out.records.push_back(remote_record(r));
  out.server_time_ms = VX_TRY(parse_server_time(page.server_time));
  out.has_more = page.has_more;
  out.next_after = page.next_after;
  out.purged_before_seq = page.purged_before_seq;
  out.usage = page.usage;
  return out;
}

// Collects the pages into one list, with each page's next_after as the start of the next request.
// An error on any page drops the entries gathered so far, so a caller never mistakes part of a
// manifest for all of it.
Result<std::vector<WireManifestEntry>> get_manifest(const SyncTransport& t, std::uint64_t page_size) {
  std::vector<WireManifestEntry> all;
  std::uint64_t after = 0;
  std::uint64_t position = 0;
  const std::uint64_t limit = std::min(page_size, kManifestPageCap);
  for (;;) {
    const std::string path =
        "/sync/manifest?" + query_pair("after", std::to_string(after)) + "&" + query_pair("limit", std::to_string(limit));
    auto page = VX_TRY(request<WireManifest>(t, "GET", path, std::nullopt, std::nullopt, read_manifest));
    const bool had_entries = !page.records.empty();
    for (WireManifestEntry& e : page.records) {
      // Brings ids to one letter case, so they can be compared whatever case the server used.
      e.record_id = text::lowercase_root_locale(e.record_id);
      all.push_back(std::move(e));
    }
    if (!page.has_more) return all;
    // This check and the next make sure the loop ends: each further request needs a page that had
    // entries and a position that grew. After a page ending at 500, another 500 is an error, and
    // so is 0 on the first page.
    if (!had_entries)
      return std::unexpected(SyncTransportError::unexpected("a manifest page without entries says more follow"));
    if (page.next_after <= position)
      return std::unexpected(SyncTransportError::unexpected(
          fmt::format("the manifest position {} does not move past {}", page.next_after, position)));
    position = page.next_after;
    after = page.next_after;
  }
}

Result<KeyBackups> get_keys(const SyncTransport& t) {
  const auto set = VX_TRY(request<WireKeySet>(t, "GET", "/sync/keys", std::nullopt, std::nullopt, read_key_set));
  return key_backups_from_wire(set);
}

Result<void> put_keys(const SyncTransport& t, std::uint32_t key_version,
                      const std::vector<vorbellix_sync::WrappedKey>& keys) {
  // The answer's content is dropped, but it is still read in full, so a reply that is not a valid
  // key set counts as a failure.
  VX_TRY(request<WireKeySet>(t, "PUT", "/sync/keys", put_keys_body(key_version, keys), std::nullopt, read_key_set));
  return {};
}

}  // namespace vorbellix::sync::transport
