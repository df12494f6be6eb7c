/*
 * Checks the task that keeps the account's event stream open: its pauses between attempts, its
 * reading of events cut up by the network, and what each event sets off. The stream tests call
 * run_stream directly against a scripted server, and max_waits brings its otherwise endless loop
 * to a stop. Hooks record their calls as notes in one shared list, so a test can check the order
 * of effects as well as their number.
 */
#include "account/events.hpp"

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "core/log.hpp"

namespace vorbellix::account::test {
namespace {

using core::log::Level;
using std::chrono::seconds;

std::vector<milliseconds> secs(std::initializer_list<int> s) {
  std::vector<milliseconds> out;
  for (int v : s) out.push_back(seconds(v));
  return out;
}

// Signs in first, because run_stream sends nothing for a signed-out account, and turns the sync
// hook into a note. Running it with the generation read at that moment makes the task the current
// one, not a superseded one.
struct StreamWorld : AccountWorld {
  StreamWorld() {
    sign_in_as("u1", "a@example.com", jwt(3600), "r1");
    ctx->hooks.schedule_sync_now = [this] { note("sync now"); };
  }
  void run() { events::run_stream(*ctx, *shell, ctx->event_generation.load()); }
};

TEST(EventStream, PausesDoubleToAMinuteWhileUnreachable) {
  StreamWorld w;
  core::log::Capture cap;
  w.server.stop();
  w.max_waits = 7;
  w.run();
  // The pause after 32 is 60 and not 64. Eight pauses are recorded for a max_waits of 7, because
  // the one that goes past the cap is noted before the run ends.
  EXPECT_EQ(w.recorded_waits(), secs({1, 2, 4, 8, 16, 32, 60, 60}));
  ASSERT_FALSE(cap.of(events::kTarget).empty());
  EXPECT_TRUE(cap.of(events::kTarget)[0].message.starts_with("account: event stream: the account server could not be reached: "));
}

TEST(EventStream, EventsSplitAcrossReadsAndTheReconnect) {
  StreamWorld w;
  core::log::Capture cap;
  // The first read breaks off inside the event's name, and the line endings mix CR LF, lone CR and
  // lone LF. The later reads bring a comment line, an event without a name, which falls back to
  // message, and a last event without its closing blank line, which must be dropped.
  w.server.on("GET", "/events",
              FakeReply::stream({"event: sync.ch", "anged\r\ndata: {\"device_id\":\"other\"}\r\r\n\n", "event: ping\n\n: note\n",
                                 "data: a\ndata:b\n\nevent: half"},
                                milliseconds(5)));
  w.max_waits = 1;
  w.run();
  // Without the reset the second pause would be 2 seconds.
  EXPECT_EQ(w.recorded_waits(), secs({1, 1})) << "an open stream resets the pause";
  // The one queued reply serves both connections, so each of them yields one sync. The account
  // sync between the two comes from connecting again.
  EXPECT_EQ(w.noted(), (std::vector<std::string>{"sync now", "account sync", "sync now"})) << "the reconnection refreshed the account";
  EXPECT_TRUE(cap.contains(Level::Info, "account: event message ignored"));
  EXPECT_EQ(w.payloads(kChangedEvent).size(), 1u) << "only a reconnection refreshes the account";
  const auto seen = w.server.requests("GET", "/events");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + jwt(3600));
}

TEST(EventStream, ConnectionAnswers) {
  struct Case {
    const char* name;
    std::vector<FakeReply> events;
    std::vector<FakeReply> refresh;
    std::size_t requests;
    std::string logged;
    bool signed_out;
  };
  const auto pair = FakeReply::json({{"access_token", jwt(3600, "n")}, {"refresh_token", "r2"}});
  // A 401 leads to one renewal and one more try; the single queued 401 answers both, hence two
  // requests. A 503 goes straight to the pause. When the renewal is refused the account is signed
  // out and the loop ends without pausing.
  const std::vector<Case> cases = {
      {"401, renewal, 401", {FakeReply::text("", 401)}, {pair}, 2, "account: event stream: 401: ", false},
      {"503 with a body", {FakeReply::json({{"error", {{"code", "busy"}, {"message", "m"}}}}, 503)}, {pair}, 1, "account: event stream: 503: ",
       false},
      {"renewal refused", {FakeReply::text("", 401)}, {FakeReply::text("", 401)}, 1, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamWorld w;
    core::log::Capture cap;
    w.server.on("GET", "/events", c.events);
    w.server.on("POST", "/auth/refresh", c.refresh);
    w.max_waits = 0;
    w.run();
    EXPECT_EQ(w.server.requests("GET", "/events").size(), c.requests);
    if (!c.logged.empty()) {
      EXPECT_TRUE(cap.contains(Level::Info, c.logged));
    }
    EXPECT_EQ(w.state().status == AccountState::Status::SignedOut, c.signed_out);
    EXPECT_EQ(w.recorded_waits().size(), c.signed_out ? 0u : 1u);
  }
}

TEST(EventStream, NotSignedInOrSuperseded) {
  {
    AccountWorld w;
    events::run_stream(*w.ctx, *w.shell, w.ctx->event_generation.load());
    EXPECT_TRUE(w.server.requests().empty());
  }
  StreamWorld w;
  events::run_stream(*w.ctx, *w.shell, w.ctx->event_generation.load() + 1);
  EXPECT_TRUE(w.server.requests().empty()) << "a superseded task connects no more";
}

TEST(EventStream, HandlingEvents) {
  struct Case {
    const char* name;
    std::string event, data;
    std::vector<std::string> calls;
    bool refreshes;
  };
  // A change is skipped only when its device id is a string equal to this device's own. A number,
  // broken JSON or missing data cannot show that the change came from here, so a sync is run to be
  // sure.
  const std::vector<Case> cases = {
      {"ping", "ping", "", {}, false},
      {"own device", "sync.changed", R"({"device_id":"dev-1"})", {}, false},
      {"other device", "sync.changed", R"({"device_id":"dev-2"})", {"sync now"}, false},
      {"numeric device id", "sync.changed", R"({"device_id":1})", {"sync now"}, false},
      {"not JSON", "sync.changed", "x", {"sync now"}, false},
      {"no data", "sync.changed", "", {"sync now"}, false},
      {"flags", "flags.changed", "", {"account sync"}, true},
      {"revoked", "device.revoked", "", {"account sync"}, true},
      {"deleted", "account.deleted", "", {"account sync"}, true},
      {"unknown", "weather", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamWorld w;
    {
      // Writing the state needs the exclusive lock. The inner block releases it before the event
      // is handled, as holding it any longer would block whoever reads the state during that call.
      std::unique_lock<std::shared_mutex> l(w.ctx->state.m);
      w.ctx->state.value.device_id = "dev-1";
    }
    events::handle_event(*w.ctx, *w.shell, net::SseEvent{c.event, c.data, ""});
    EXPECT_EQ(w.noted(), c.calls);
    EXPECT_EQ(w.payloads(kChangedEvent).size(), c.refreshes ? 1u : 0u);
  }
}

// Doubling 32 gives 64, which is cut to 60, and 60 stays where it is.
TEST(EventStream, PauseArithmetic) {
  EXPECT_EQ(events::next_pause(seconds(32)), seconds(60));
  EXPECT_EQ(events::next_pause(seconds(60)), seconds(60));
  EXPECT_EQ(events::next_pause(seconds(1)), seconds(2));
}

}  // namespace
}  // namespace vorbellix::account::test
