#pragma once
// The account event stream: one server-sent-event connection to GET /events while signed in,
// reconnecting after a pause that doubles up to a minute, and treating 75 seconds of silence as a
// dead connection. Bumping the event-stream generation ends it.
#include <chrono>
#include <cstdint>
#include <string>

#include "net/sse.hpp"

namespace vorbellix::account {
struct Runtime;
}

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::account::events {

inline constexpr std::string_view kTarget = "vorbellix_lib::account::events";
inline constexpr auto kQuiet = std::chrono::seconds(75);
inline constexpr auto kMaxPause = std::chrono::seconds(60);
inline constexpr auto kConnectTimeout = std::chrono::seconds(10);

// The pause after `pause`: doubled, at most a minute.
std::chrono::milliseconds next_pause(std::chrono::milliseconds pause);

// The stream runs as a task of `rt` and reads `rt`'s generation.
void spawn_event_stream(Runtime& rt, platform::Shell& app);
void run_stream(Runtime& rt, platform::Shell& app, std::uint64_t generation);
// Acts on one finished event.
void handle_event(Runtime& rt, platform::Shell& app, const net::SseEvent& event);
// Adds one to `rt`'s generation, which ends a running stream at its next check.
void stop_event_stream(Runtime& rt);

}  // namespace vorbellix::account::events
