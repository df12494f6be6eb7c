/*
 * Turns the raw HTTP traffic of the model services into values and errors the providers can use.
 * Response bytes pass through the line splitter, which holds an unfinished line between chunks,
 * then through the "data:" filter, and reach a callback as payload text. A false return from a
 * sink travels back up through both layers to the HTTP client's chunk handler. The end of a stream
 * needs a separate finishing call, since a last line without LF is still in the buffer. The
 * remaining functions map failures to LlmError, read or build small JSON pieces, and cut text by
 * view without copying it.
 */
#include "llm/wire.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "core/json.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "core/try.hpp"

namespace vorbellix::llm::wire {

namespace {

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";
constexpr std::uint64_t kDefaultRetryMs = 1000;

// The sign is stripped by hand because from_chars takes no plus, and a second one then fails: "+7"
// gives 7, "++7" gives none. A minus fails as well, the target being unsigned. The end pointer
// must reach the end of the value, so "7 s" is refused rather than read as 7.
std::optional<std::uint64_t> plain_seconds(std::string_view value) {
  for (const unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

}  // namespace

std::optional<std::uint64_t> retry_after_seconds(const net::Headers& headers) {
  const auto value = net::find_header(headers, "retry-after");
  if (!value) return std::nullopt;
  return plain_seconds(*value);
}

// The bound is divided instead of the product being tested, so the check itself cannot wrap: 30
// gives 30000, while 18446744073709552 is one past the quotient and gives UINT64_MAX.
std::uint64_t seconds_to_ms(std::uint64_t seconds) { return seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000; }

std::uint64_t retry_after_ms(const net::Headers& headers) {
  const auto seconds = retry_after_seconds(headers);
  return seconds ? seconds_to_ms(*seconds) : kDefaultRetryMs;
}

LlmError status_error(int status, const net::Headers& headers, std::string_view name) {
  if (status == 401 || status == 403) return LlmError::unauthorized(std::string(name));
  if (status == 429) return LlmError::rate_limited(std::string(name), retry_after_ms(headers));
  return LlmError::provider(fmt::format("{} returned HTTP {}", name, status));
}

LlmError exchange_error(const net::HttpError& error, std::string_view name, std::optional<std::uint64_t> timeout_ms) {
  // Statuses go first with their headers, which status_error needs to read the wait of a 429. A
  // time-out without a given limit falls through to the network error, as there is no number to
  // report.
  if (error.kind == net::HttpErrorKind::Status) return status_error(error.status, error.headers, name);
  if (error.kind == net::HttpErrorKind::Timeout && timeout_ms) return LlmError::timeout(*timeout_ms);
  if (error.kind == net::HttpErrorKind::TooLarge)
    return LlmError::provider(fmt::format("unreadable response: {}", error.message()));
  return LlmError::network(error.message());
}

std::expected<nlohmann::json, std::string> array_member(std::string_view body, std::string_view record, const char* key) {
  // Each check guards the next: find needs an object, and the array test needs a member that
  // exists. The first one that fails supplies the fault text.
  auto doc = VX_TRY_AS(core::json::parse(body), core::message_of);
  if (!doc.is_object()) return std::unexpected(core::json::invalid_type(doc, fmt::format("struct {}", record)).message());
  const auto member = doc.find(key);
  if (member == doc.end()) return std::unexpected(core::json::missing_field(key).message());
  if (!member->is_array()) return std::unexpected(core::json::invalid_type(*member, "a sequence").message());
  // Moving out of the document is fine here because it is a local about to be destroyed, and it
  // spares a deep copy of the array.
  return std::move(*member);
}

bool optional_text(const nlohmann::json& object, const char* key, std::optional<std::string>& into, std::string& fault) {
  const auto v = object.find(key);
  if (v == object.end() || v->is_null()) return true;
  auto text = core::json::read_string(*v);
  if (!text) {
    // The fault is written on this path alone, so callers should read it after a false return and
    // not otherwise.
    fault = text.error().message();
    return false;
  }
  into = std::move(*text);
  return true;
}

nlohmann::ordered_json chat_message(std::string_view role, std::string_view content) {
  // The ordered variant keeps insertion order, so role is written before content; the plain json
  // type would sort the keys by name.
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  m["role"] = role;
  m["content"] = content;
  return m;
}

bool DataLines::take(std::string_view line, const Sink& sink) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A bare "data:" line passes this test and yields an empty payload, which the sink must be ready
  // for.
  if (line.size() < 5 || !line.starts_with("data:")) return true;
  // The payload is a view into this local string, so a sink that wants to keep it has to copy it.
  const std::string text = text::lossy_utf8(line.substr(5));
  std::string_view payload = text;
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  return sink(payload);
}

bool Lines::feed(std::string_view chunk, const Sink& sink) {
  while (!chunk.empty()) {
    const auto lf = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, lf);
    // Tested before appending, so the buffer stays within the cap. With a cap of 10, 8 bytes held
    // and a piece of 5, the line is dropped; a line of exactly 10 is kept. Swapping with an empty
    // string gives the memory back, which clear() need not do.
    if (!dropping_ && buffer_.size() + piece.size() > cap_) {
      dropping_ = true;
      std::string().swap(buffer_);
    }
    if (!dropping_) buffer_.append(piece);
    if (lf == std::string_view::npos) break;
    chunk.remove_prefix(lf + 1);
    // The LF ends an overlong line: the flag is reset so the next line is collected afresh, and
    // the sink hears nothing of the dropped one.
    if (std::exchange(dropping_, false)) continue;
    const bool go_on = sink(buffer_);
    // Cleared before the stop is acted on, so the delivered line cannot come out again from a
    // later finish. The rest of the chunk is discarded on a stop.
    buffer_.clear();
    if (!go_on) return false;
  }
  return true;
}

bool Lines::finish(const Sink& sink) {
  if (std::exchange(dropping_, false) || buffer_.empty()) {
    buffer_.clear();
    return true;
  }
  // Moved to a local so the reader is already empty when the sink runs, and a second finish
  // delivers nothing.
  const std::string last = std::move(buffer_);
  buffer_.clear();
  return sink(last);
}

bool DataLines::feed(std::string_view chunk, const Sink& sink) {
  return lines_.feed(chunk, [&](std::string_view line) { return take(line, sink); });
}

bool DataLines::finish(const Sink& sink) {
  return lines_.finish([&](std::string_view line) { return take(line, sink); });
}

std::string_view strip_think(std::string_view text) {
  const std::string_view t = text::trim_start(text);
  // Without an opening tag the original text goes back, leading white space included. Otherwise
  // the cut is right after the first closing tag: "  <think>a</think> b" gives " b".
  if (t.size() < kThinkOpen.size() || !t.starts_with(kThinkOpen)) return text;
  const auto close = t.find(kThinkClose);
  if (close == std::string_view::npos) return {};
  return t.substr(close + kThinkClose.size());
}

std::optional<std::string_view> Visibility::visible(std::string_view received) {
  // Once known, the offset is reused without searching, so the text passed in must be the same
  // stream grown longer; substr throws if it is shorter than the offset.
  if (shown_from_) return received.substr(*shown_from_);
  const std::string_view t = text::trim_start(received);
  const std::size_t lead = received.size() - t.size();
  if (t.size() < kThinkOpen.size()) {
    // An empty or all-blank text also counts as a possible start of the tag, so nothing is shown
    // until the first differing character arrives.
    if (kThinkOpen.starts_with(t)) return std::nullopt;
    shown_from_ = 0;
  } else if (!t.starts_with(kThinkOpen)) {
    shown_from_ = 0;
  } else {
    // A closing tag may straddle what was searched before and the new bytes.
    const std::size_t from = std::max(lead + kThinkOpen.size(), searched_ >= kThinkClose.size() ? searched_ - kThinkClose.size() + 1 : 0);
    searched_ = received.size();
    const auto close = received.find(kThinkClose, from);
    if (close == std::string_view::npos) return std::nullopt;
    shown_from_ = close + kThinkClose.size();
  }
  return received.substr(*shown_from_);
}

std::optional<LlmError> stream_payloads(const net::HttpClient& client, const net::Request& request, std::string_view name,
                                        std::uint64_t timeout_ms, const PayloadFn& on_payload) {
  DataLines lines;
  std::optional<LlmError> failed;
  const DataLines::Sink sink = [&](std::string_view payload) {
    failed = on_payload(payload);
    return !failed;
  };
  net::StreamHandler handler;
  handler.on_chunk = [&](std::string_view chunk) { return lines.feed(chunk, sink); };
  auto done = client.stream(request, handler);
  // The payload's own error is looked at first, so it wins over whatever the client reports for a
  // stream the handler stopped.
  if (failed) return failed;
  if (!done) return exchange_error(done.error(), name, timeout_ms);
  // Runs after a complete exchange, so a half-received line of a failed one is not passed on. Its
  // result can be ignored because the sink records an error in `failed`.
  lines.finish(sink);
  return failed;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // Steps by each character's encoded length, so the cut falls between characters: one character
  // of "éa" is two bytes.
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += text::decode_at(text, pos).len;
  return text.substr(0, pos);
}

}  // namespace vorbellix::llm::wire
