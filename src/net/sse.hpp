#pragma once
// Server-sent events: a byte-level parser that can be fed a stream in pieces split anywhere, and a
// helper that runs it over a streamed HTTP answer.
//
// Lines end at LF; any CRs before the LF are dropped. A blank line ends an event when it has a name
// or data: its name is the "event:" value (trimmed), or "message" when there was none; its data is
// the "data" lines' values (one leading space dropped) joined by LF. "id:" sets the last event id,
// which later events carry. Comments (":"), "retry:" and unknown fields are ignored. A line keeps at
// most 64 KiB and an event's data at most 64 KiB (a data value that would pass the cap is dropped),
// so a hostile stream cannot grow memory. Lines are read as UTF-8 with invalid bytes replaced.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"

namespace vorbellix::net {

struct SseEvent {
  std::string event;
  std::string data;
  // The last "id:" value seen on the stream up to this event; empty when none.
  std::string id;
  bool operator==(const SseEvent&) const = default;
};

class SseParser {
 public:
  static constexpr std::size_t kMaxLine = 65536;
  static constexpr std::size_t kMaxData = 65536;

  // The events that these bytes complete, in order. Unfinished lines and events wait for more.
  std::vector<SseEvent> feed(std::string_view bytes);

  const std::string& last_event_id() const { return id_; }

 private:
  void take_line(std::vector<SseEvent>& out);

  std::string line_;
  std::optional<std::string> event_;
  std::optional<std::string> data_;
  std::string id_;
};

// Streams `request` (Accept: text/event-stream unless the request names one) and hands every event
// to `on_event` as it completes; `on_event` or `on_open` returning false ends the stream early,
// which is not an error. An event still unfinished when the answer ends is dropped.
[[nodiscard]] Result<void> stream_events(const HttpClient& client, Request request,
                                         const std::function<bool(const SseEvent&)>& on_event,
                                         const std::function<bool(const ResponseHead&)>& on_open = {});

}  // namespace vorbellix::net
