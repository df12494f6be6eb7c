/*
 * Turns raw bytes into events in two steps: an LF completes the buffered line, and that line
 * updates the pending name, data or id until a blank one releases the event. This state stays in
 * the parser between calls, so a parser belongs to one stream and must get its chunks in arrival
 * order. The streaming helper keeps one parser per request and feeds it from the chunk handler,
 * where a refusing callback also discards the later events of that chunk.
 */
#include "net/sse.hpp"

#include "text/utf8.hpp"

namespace vorbellix::net {

namespace {

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The value after "name:", less one leading space.
std::string_view field_value(std::string_view line, std::size_t name_len) {
  // A bare "data" has 4 bytes while name_len + 1 is 5; the min keeps substr from throwing and
  // yields an empty value.
  std::string_view v = line.substr(std::min(line.size(), name_len + 1));
  if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return v;
}

}  // namespace

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    // Bytes past the cap are dropped, but the search for the LF goes on, so the next line is read
    // normally.
    if (line_.size() < kMaxLine) line_.append(piece.substr(0, kMaxLine - line_.size()));
    if (lf == std::string_view::npos) break;
    take_line(out);
    bytes.remove_prefix(lf + 1);
  }
  return out;
}

void SseParser::take_line(std::vector<SseEvent>& out) {
  // Decoding waits for the whole line, so a character split between two chunks is joined by now.
  std::string line = text::lossy_utf8(line_);
  line_.clear();
  while (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string_view l = line;

  if (l.empty()) {
    if (!event_ && !data_) return;
    out.push_back(SseEvent{event_.value_or("message"), data_.value_or(std::string()), id_});
    event_.reset();
    data_.reset();
    return;
  }
  if (l.starts_with("event:")) {
    event_ = std::string(trim_space(l.substr(6)));
    return;
  }
  if (l == "data" || l.starts_with("data:")) {
    const std::string_view value = field_value(l, 4);
    if (!data_) data_.emplace();
    // The joining LF counts against the cap too, or empty data lines would grow a full event
    // by a byte each without end.
    else if (!data_->empty() && data_->size() < kMaxData) data_->push_back('\n');
    if (data_->size() + value.size() <= kMaxData) data_->append(value);
    return;
  }
  if (l == "id" || l.starts_with("id:")) {
    const std::string_view value = field_value(l, 2);
    // An id containing NUL is ignored and the old one stays; an empty value clears it.
    if (value.find('\0') == std::string_view::npos) id_ = std::string(value);
    return;
  }
}

Result<void> stream_events(const HttpClient& client, Request request,
                           const std::function<bool(const SseEvent&)>& on_event,
                           const std::function<bool(const ResponseHead&)>& on_open) {
  if (!find_header(request.headers, "Accept")) request.header("Accept", "text/event-stream");
  SseParser parser;
  StreamHandler handler;
  handler.on_open = on_open;
  handler.on_chunk = [&](std::string_view chunk) {
    for (const auto& ev : parser.feed(chunk))
      if (!on_event(ev)) return false;
    return true;
  };
  return client.stream(request, handler);
}

}  // namespace vorbellix::net
