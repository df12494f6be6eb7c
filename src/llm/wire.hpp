#pragma once
// What the HTTP providers share: the mapping of answer statuses to errors, the Retry-After rule,
// the event-stream line reader, the hiding of a leading reasoning block and the error of a failed
// exchange.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.hpp"
#include "net/http.hpp"

namespace vorbellix::llm::wire {

// The Retry-After header as plain decimal seconds ("7", "+7"); none when absent or anything else
// (an HTTP date, a sign alone, control bytes, a number past 64 bits).
std::optional<std::uint64_t> retry_after_seconds(const net::Headers& headers);
// Seconds as milliseconds, the largest value when that overflows.
std::uint64_t seconds_to_ms(std::uint64_t seconds);
// The wait a 429 of a model service asks for: the Retry-After seconds times 1000, else 1000.
std::uint64_t retry_after_ms(const net::Headers& headers);

// A status outside 200..299 as the error of provider `name`: 401 and 403 Unauthorized, 429
// RateLimited, anything else "{name} returned HTTP {status}".
LlmError status_error(int status, const net::Headers& headers, std::string_view name);

// A failed exchange: a status answer by `status_error`; a time-out, when `timeout_ms` is given, as
// Timeout with that limit; anything else as Network with the client's text.
LlmError exchange_error(const net::HttpError& error, std::string_view name, std::optional<std::uint64_t> timeout_ms);

// Splits a streamed body into lines at LF (bytes, so a character split across chunks is whole in
// its line), each byte searched once. A line longer than `cap` bytes is dropped up to its end, so an
// answer without line breaks costs no memory beyond the cap. Lines reach the sink without the LF;
// `finish` hands on a last line that has none.
class Lines {
 public:
  using Sink = std::function<bool(std::string_view line)>;
  explicit Lines(std::size_t cap) : cap_(cap) {}
  // False when the sink asked to stop.
  bool feed(std::string_view chunk, const Sink& sink);
  bool finish(const Sink& sink);

 private:
  std::size_t cap_;
  std::string buffer_;
  bool dropping_ = false;
};

// The payload of every "data:" line of a streamed body (lines capped as a streamed line of a model's
// answer): the text after the colon, one space after it dropped, CR at the end dropped, invalid
// UTF-8 replaced. Other lines are skipped.
class DataLines {
 public:
  using Sink = std::function<bool(std::string_view payload)>;
  // False when the sink asked to stop.
  bool feed(std::string_view chunk, const Sink& sink);
  bool finish(const Sink& sink);

 private:
  static bool take(std::string_view line, const Sink& sink);
  Lines lines_{net::answer_limits(net::AnswerKind::StreamedLine).max_body};
};

// The text with a leading "<think>…</think>" block (after leading white space) removed; empty when
// the block never closes; the text itself when it does not open with one.
std::string_view strip_think(std::string_view text);

// How much of a streamed answer may be shown yet: none while a leading reasoning block may still be
// opening or is open; after it closes, what follows it; else the whole text. Fed the growing text
// of one stream, it looks at each byte a bounded number of times, so a long answer stays linear.
class Visibility {
 public:
  std::optional<std::string_view> visible(std::string_view received);

 private:
  std::size_t searched_ = 0;             // bytes already searched for the closing tag
  std::optional<std::size_t> shown_from_;  // where the visible text starts, once known
};

// The array under `key` of a JSON object answer (record names the object in faults), or the
// reader's fault: not JSON, not an object, the member missing or not an array.
[[nodiscard]] std::expected<nlohmann::json, std::string> array_member(std::string_view body, std::string_view record, const char* key);

// The optional text member `key` of an object: absent and null leave `into` unset; false with the
// reader's fault when it is another type.
bool optional_text(const nlohmann::json& object, const char* key, std::optional<std::string>& into, std::string& fault);

// {"role": role, "content": content}
nlohmann::ordered_json chat_message(std::string_view role, std::string_view content);

// An answer that is empty once stripped and trimmed.
inline constexpr std::string_view kNoText = "the model returned no text";

// Streams `request` and hands every data payload to `on_payload`, the last line without LF included;
// a payload answered with an error ends the stream with it. Otherwise a failed exchange gives
// `exchange_error` (with the call's time limit), and a finished one none.
using PayloadFn = std::function<std::optional<LlmError>(std::string_view payload)>;
std::optional<LlmError> stream_payloads(const net::HttpClient& client, const net::Request& request, std::string_view name,
                                        std::uint64_t timeout_ms, const PayloadFn& on_payload);

// At most the first `count` characters (Unicode scalar values) of a text.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace vorbellix::llm::wire
