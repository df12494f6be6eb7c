/*
 * Keeps one event stream open for the signed-in account and turns its events into account
 * refreshes and sync requests. spawn_event_stream starts run_stream as a runtime task; that calls
 * connect_and_read in a loop with a growing pause, and finished events go to handle_event. The
 * runtime's generation counter is the shared switch: a stream keeps the number it was started with
 * and ends once the counter has moved on. A stop of the task or a sign-out ends it too.
 */
#include "account/events.hpp"

#include "account/api.hpp"
#include "account/runtime.hpp"
#include "account/session.hpp"
#include "core/log.hpp"

namespace vorbellix::account::events {

namespace {

using core::json::Json;

// If building a client with these options throws, a default client takes its place, so the stream
// can still run without the options set here.
std::shared_ptr<const net::HttpClient> stream_http() {
  net::ClientOptions o;
  o.user_agent = api::user_agent();
  o.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout);
  try {
    return std::make_shared<const net::HttpClient>(std::move(o));
  } catch (...) {
    return std::make_shared<const net::HttpClient>();
  }
}

bool current(const Runtime& rt, std::uint64_t generation) { return rt.event_generation.load() == generation; }

enum class Ended { Opened, Failed };

// The error has meaning only for Failed; a stream that opened and broke later is logged where it
// broke and leaves the error empty.
struct Attempt {
  Ended ended = Ended::Failed;
  api::ApiError error;
};

// One connection: the request (with one renewal after a 401), then the stream until it ends.
Attempt connect_and_read(Runtime& rt, platform::Shell& app, const net::HttpClient& http, std::uint64_t generation,
                         bool connected_before) {
  const api::AccountClient client = api::client_from_state(rt);
  auto token = api::access_token(client);
  if (!token) return {Ended::Failed, token.error()};
  if (client.refusal) return {Ended::Failed, api::ApiError::unreachable(*client.refusal)};
  const std::string url = client.url("/events");

  const std::stop_token stop = current_stop();
  for (int attempt = 0; attempt < 2; ++attempt) {
    net::CancelToken cancel;
    // A stop of the task cancels the request, which could otherwise sit in a quiet read until the
    // idle timeout.
    std::stop_callback on_stop(stop, [cancel] { cancel.cancel(); });
    net::Request request = net::Request::get(url);
    request.header("Accept", "text/event-stream").bearer(*token).with_cancel(cancel);
    request.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kQuiet);

    bool opened = false;
    // The parser outlives the single chunk, so an event split over two chunks can be completed,
    // while a retry starts with an empty one.
    net::SseParser parser;
    net::StreamHandler handler;
    handler.on_open = [&](const net::ResponseHead&) {
      opened = true;
      // Events sent while no stream was open may have been missed, so a later connection reads the
      // account again.
      if (connected_before) refresh_account(rt, app);
      return current(rt, generation);
    };
    handler.on_chunk = [&](std::string_view chunk) {
      for (const auto& ev : parser.feed(chunk)) handle_event(rt, app, ev);
      return current(rt, generation);
    };
    auto r = http.stream(request, handler);
    // A stream that opened counts as Opened even when it broke, which puts the caller back to the
    // one-second pause.
    if (opened) {
      if (!r) {
        if (r.error().kind == net::HttpErrorKind::Timeout)
          core::log::info(kTarget, "account: event stream went quiet; reconnecting");
        else if (r.error().kind != net::HttpErrorKind::Cancelled)
          core::log::info(kTarget, "account: event stream broke: {}", api::scrub(r.error().message(), url));
      }
      return {Ended::Opened, {}};
    }
    if (r) return {Ended::Opened, {}};
    if (r.error().kind != net::HttpErrorKind::Status) return {Ended::Failed, api::from_http_error(r.error(), url)};
    // Just the first 401 leads to a renewal: 401, new token, 401 again ends as a failure with
    // status 401 instead of renewing forever.
    if (r.error().status == 401 && attempt == 0) {
      auto renewed = api::refresh_session(client, *token);
      if (!renewed) return {Ended::Failed, renewed.error()};
      token = *renewed;
      continue;
    }
    return {Ended::Failed, api::bare_status_error(r.error().status)};
  }
  return {Ended::Failed, api::bare_status_error(401)};
}

}  // namespace

std::chrono::milliseconds next_pause(std::chrono::milliseconds pause) {
  // Starting at one second the pauses run 1, 2, 4, 8, 16, 32 and then 60, because 64 is over the
  // limit.
  const auto doubled = pause * 2;
  return doubled > kMaxPause ? std::chrono::milliseconds(kMaxPause) : doubled;
}

void stop_event_stream(Runtime& rt) { ++rt.event_generation; }

void spawn_event_stream(Runtime& rt, platform::Shell& app) {
  // Raising the counter ends an older stream, and doing so before the task starts lets a stop in
  // between be seen at the first check.
  const std::uint64_t generation = ++rt.event_generation;
  platform::Shell* shell = &app;
  // The runtime stops and joins its tasks before it goes away, so the task may hold it.
  Runtime* owner = &rt;
  rt.tasks.spawn("account-events",
                 [owner, shell, generation](std::stop_token) { run_stream(*owner, *shell, generation); });
}

void run_stream(Runtime& rt, platform::Shell& app, std::uint64_t generation) {
  const auto http = stream_http();
  std::chrono::milliseconds pause = std::chrono::seconds(1);
  bool connected_before = false;
  const std::stop_token stop = current_stop();
  while (true) {
    if (!current(rt, generation)) return;
    if (!is_signed_in(rt)) return;
    const Attempt a = connect_and_read(rt, app, *http, generation, connected_before);
    if (a.ended == Ended::Opened) {
      pause = std::chrono::seconds(1);
    } else if (a.error.kind == api::ApiError::Kind::SignedOut) {
      mark_signed_out(rt, app);
      return;
    } else {
      core::log::info(kTarget, "account: event stream: {}", api::fmt_api_error(a.error));
    }
    // Set after failed tries as well, so any opening after the first pass refreshes the account.
    connected_before = true;
    if (!wait_for(rt, stop, pause)) return;
    pause = next_pause(pause);
  }
}

void handle_event(Runtime& rt, platform::Shell& app, const net::SseEvent& event) {
  const std::string& name = event.event;
  if (name == "ping") return;
  if (name == "sync.changed") {
    // A change made by this very device needs no sync. Data that does not parse, or has no text
    // device_id, still schedules one.
    if (auto doc = core::json::parse(event.data); doc && doc->is_object()) {
      auto it = doc->find("device_id");
      const auto mine = account_device_id(rt);
      if (it != doc->end() && it->is_string() && mine && it->get<std::string>() == *mine) return;
    }
    if (const auto& h = rt.hooks.schedule_sync_now) h();
    return;
  }
  if (name == "flags.changed" || name == "device.revoked" || name == "account.deleted") {
    refresh_account(rt, app);
    return;
  }
  core::log::info(kTarget, "account: event {} ignored", name);
}

}  // namespace vorbellix::account::events
