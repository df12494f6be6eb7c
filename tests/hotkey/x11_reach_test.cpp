// The bounded wait for an X server before the keyboard tap hands its connection to Xlib.
#include "platform/linux/x11_reach.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <sys/socket.h>
#include <unistd.h>

#include "core/threads.hpp"
#include "fakes/x_server.hpp"
#include "hotkey/recording_sink.hpp"
#include "hotkey/service.hpp"
#include "platform/linux/x11_key_tap.hpp"

namespace vorbellix::hotkey {
namespace {

using namespace std::chrono_literals;
namespace x11 = platform::linux_x11;

TEST(X11Reach, DisplayNamesParseAsLibxcbReadsThem) {
  struct Row {
    const char* name;
    const char* display;
    std::optional<x11::XAddress> want;
  };
  const std::vector<Row> rows = {
      {"local display", ":0", x11::XAddress{"", 0, ""}},
      {"local display and screen", ":12.1", x11::XAddress{"", 12, ""}},
      {"unix host", "unix:3", x11::XAddress{"unix", 3, ""}},
      {"tcp host", "localhost:10.0", x11::XAddress{"localhost", 10, ""}},
      {"protocol before the host", "tcp/127.0.0.1:2", x11::XAddress{"127.0.0.1", 2, ""}},
      {"unix protocol", "unix/anything:4", x11::XAddress{"unix", 4, ""}},
      {"socket path", "/run/x/socket:0", x11::XAddress{"", 0, "/run/x/socket"}},
      {"no colon", "0", std::nullopt},
      {"no number", ":", std::nullopt},
      {"letters for the number", ":x", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = x11::parse_x_display(row.display);
    // Stopping here on a mismatch makes the skip below sound: past it, both sides hold an address
    // or neither does.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->host, row.want->host);
    EXPECT_EQ(got->display, row.want->display);
    EXPECT_EQ(got->socket_path, row.want->socket_path);
  }
}

TEST(X11Reach, AServerThatNeverAnswersIsGivenUpOnAtTheLimitWithTheFix) {
  vorbellix::testing::SilentXServer silent;
  if (silent.failure()) GTEST_SKIP() << *silent.failure();
  // The rows compare against text made by the same library, so the two checks below first pin the
  // limit and the variable name in it.
  const std::string expected = x11::x_server_silent_text(silent.display(), 200ms);
  EXPECT_NE(expected.find("did not answer within 200ms"), std::string::npos);
  EXPECT_NE(expected.find("DISPLAY"), std::string::npos) << "the text names the fix";

  struct Row {
    const char* name;
    std::function<std::expected<void, std::string>()> start;
  };
  const std::vector<Row> rows = {
      {"the wait itself", [&] { return x11::await_x_server(silent.display(), 200ms); }},
      {"the key tap's open", [] { return x11::X11KeyTap(200ms).open(); }},
      {"the hotkey service's start reports the open's reason, not its own time-out",
       [] {
         // The keeper is joined before the result is turned into a row's answer, so its threads
         // are done while the silent server still exists.
         core::threads::Workers keeper;
         // The start gets 5000ms against the tap's 200ms, which leaves the open ample time to fail
         // first and hand up its own reason.
         auto started = start_service(
             ServiceOptions{std::make_shared<x11::X11KeyTap>(200ms), std::make_shared<testing::RecordingSink>(), 120ms,
                            std::make_shared<core::SystemClock>()},
             5000ms, keeper);
         keeper.join();
         if (started) return std::expected<void, std::string>{};
         return std::expected<void, std::string>(std::unexpected(started.error()));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = row.start();
    ASSERT_FALSE(r);
    // A search, not an equality, lets an outer layer put its own words around the reason.
    EXPECT_NE(r.error().find(expected), std::string::npos) << r.error();
  }
}

// Success does not mean that a server was reached. A path without a listener and a name without a
// display number pass too, since neither leaves a silent server to wait for.
TEST(X11Reach, ServersThatAnswerOrDoNotListenAreNotWaitedFor) {
  struct Row {
    const char* name;
    const char* display;
  };
  const std::vector<Row> rows = {
      {"nobody listens at the socket path", "/nonexistent/vorbellix-x-socket:0"},
      {"a name Xlib cannot use either", "no-colon"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(x11::await_x_server(row.display, 30s));
  }
  // The private server comes last because a skip ends the test, and the rows above need no server.
  vorbellix::testing::PrivateXServer server;
  if (server.failure()) GTEST_SKIP() << *server.failure();
  EXPECT_TRUE(x11::await_x_server(server.display(), 30s)) << "a running server answers the set-up";
}

TEST(X11Reach, ADeadlineShutsAHeldConnectionDownUnlessDisarmed) {
  for (const bool disarm_first : {true, false}) {
    SCOPED_TRACE(disarm_first ? "disarmed in time" : "the deadline passes");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    bool fired = false;
    {
      // 60s cannot run out before the disarm, while 1ms is soon over. The inner block destroys the
      // deadline before its descriptor is closed.
      x11::ConnectionDeadline deadline(pair[0], disarm_first ? 60s : 1ms);
      if (!disarm_first) {
        // The read waits until the deadline shuts the connection down.
        char c = 0;
        // The other end stays open and sends nothing, so end of file (0) can only come from the
        // shutdown. It also proves, without a sleep, that the deadline has passed before disarm()
        // is asked.
        EXPECT_EQ(::read(pair[0], &c, 1), 0);
      }
      fired = deadline.disarm();
    }
    EXPECT_EQ(fired, !disarm_first);
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

}  // namespace
}  // namespace vorbellix::hotkey
