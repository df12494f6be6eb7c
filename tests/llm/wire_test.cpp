/*
 * Pins the helpers for reading model servers' answers: Retry-After, the mapping from HTTP status
 * to LlmError, data lines in a stream, a leading think block and cutting by characters. The stream
 * tests feed text in pieces, since a line, tag or character may be split between two of them.
 * DataLines takes its chunks in order and is then finished; Visibility is asked again after each
 * delta with all the text received so far.
 */
#include "llm/wire.hpp"

#include <gtest/gtest.h>

namespace vorbellix::llm::wire {
namespace {

TEST(RetryAfter, PlainSecondsOrOneSecond) {
  struct Row {
    const char* name;
    std::optional<std::string> value;
    std::uint64_t ms;
  };
  // The two huge numbers differ. 99999999999999999999 does not fit in 64 bits and counts as
  // unreadable, giving 1,000; 18446744073709551615 fits but overflows when multiplied by 1,000, so
  // it saturates.
  const std::vector<Row> rows = {
      {"seconds", "7", 7000},
      {"leading plus", "+7", 7000},
      {"thirty", "30", 30000},
      {"no header", std::nullopt, 1000},
      {"http date", "Wed, 21 Oct 2026 07:28:00 GMT", 1000},
      {"negative", "-1", 1000},
      {"lone plus", "+", 1000},
      {"empty", "", 1000},
      {"overflowing u64", "99999999999999999999", 1000},
      {"too large for ms saturates", "18446744073709551615", UINT64_MAX},
      {"control byte", "7\x01", 1000},
  };
  for (const auto& row : rows) {
    net::Headers headers;
    if (row.value) headers.push_back({"Retry-After", *row.value});
    EXPECT_EQ(retry_after_ms(headers), row.ms) << row.name;
  }
}

TEST(StatusError, MapsByStatus) {
  struct Row {
    int status;
    LlmError error;
  };
  // Lower case here and "Retry-After" in the test above: the header name is matched without regard
  // to case. Its 3 seconds show up in the 429 row alone.
  const net::Headers headers{{"retry-after", "3"}};
  const std::vector<Row> rows = {
      {401, LlmError::unauthorized("Ollama")},
      {403, LlmError::unauthorized("Ollama")},
      {429, LlmError::rate_limited("Ollama", 3000)},
      {404, LlmError::provider("Ollama returned HTTP 404")},
      {502, LlmError::provider("Ollama returned HTTP 502")},
  };
  for (const auto& row : rows) EXPECT_EQ(status_error(row.status, headers, "Ollama"), row.error) << row.status;
}

std::vector<std::string> lines_of(const std::vector<std::string>& chunks) {
  DataLines lines;
  std::vector<std::string> out;
  auto sink = [&](std::string_view p) {
    out.emplace_back(p);
    return true;
  };
  for (const auto& c : chunks) lines.feed(c, sink);
  // Hands over a last line that no LF has ended, such as "data: tail".
  lines.finish(sink);
  return out;
}

TEST(DataLines, PayloadsOfDataLines) {
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> payloads;
  };
  // "data: " is 6 bytes, so 1,048,570 letters make a line of exactly 1,048,576 bytes, which is
  // kept. The dropped line reaches 1,400,006 bytes over two chunks; skipping stops at its LF, so
  // "next" survives.
  const std::vector<Row> rows = {
      {"with and without the space", {"data: a\ndata:b\n"}, {"a", "b"}},
      {"only one space is dropped", {"data:  two\n"}, {" two"}},
      {"CRLF endings", {"data: a\r\n\r\ndata: b\r\n"}, {"a", "b"}},
      {"last line without LF", {"data: a\ndata: tail"}, {"a", "tail"}},
      {"events, ids, comments, blanks skipped", {"event: x\nid: 3\n: note\n\ndata: y\n"}, {"y"}},
      {"case-sensitive field", {"Data: no\nDATA: no\n"}, {}},
      {"empty payload is a payload", {"data:\ndata: \n"}, {"", ""}},
      {"line split across chunks", {"da", "ta: he", "llo\n"}, {"hello"}},
      {"character split across chunks", {"data: \xd0", "\xb6\n"}, {"\xd0\xb6"}},
      {"invalid bytes replaced", {"data: \xff\n"}, {"\xef\xbf\xbd"}},
      {"a line past 1 MiB is dropped to its end",
       {"data: " + std::string(700'000, 'a'), std::string(700'000, 'b'), "\ndata: next\n"}, {"next"}},
      {"a line of exactly 1 MiB is kept", {"data: " + std::string((1 << 20) - 6, 'c') + "\n"},
       {std::string((1 << 20) - 6, 'c')}},
  };
  for (const auto& row : rows) EXPECT_EQ(lines_of(row.chunks), row.payloads) << row.name;
}

TEST(Think, StripAndVisibility) {
  struct Row {
    const char* name;
    std::vector<std::string> deltas;
    // An empty optional means that the text is undecided or still inside the block; an empty
    // string means that the block has closed with nothing after it yet.
    std::vector<std::optional<std::string>> visible;  // after each delta
    std::string stripped;
  };
  using V = std::optional<std::string>;
  const std::vector<Row> rows = {
      {"block split across deltas", {"<th", "ink>plan", "</think>", "\n\nSure"},
       {V{}, V{}, V{""}, V{"\n\nSure"}}, "\n\nSure"},
      {"leading white space kept when no block", {"  ", "Hi"}, {V{}, V{"  Hi"}}, "  Hi"},
      {"a lone < waits", {"<"}, {V{}}, "<"},
      {"never closed", {"<think>", "still thinking"}, {V{}, V{}}, ""},
      {"not a block", {"<thing>"}, {V{"<thing>"}}, "<thing>"},
      {"closing tag split across deltas", {"<think>a</th", "ink>ok"}, {V{}, V{"ok"}}, "ok"},
      {"block after white space", {" \n<think>x</think>y"}, {V{"y"}}, "y"},
  };
  for (const auto& row : rows) {
    Visibility v;
    std::string received;
    for (std::size_t i = 0; i < row.deltas.size(); ++i) {
      received += row.deltas[i];
      const auto got = v.visible(received);
      EXPECT_EQ(got ? V{std::string(*got)} : V{}, row.visible[i]) << row.name << " delta " << i;
    }
    // The finished text settles what was in doubt: a lone "<" is kept as text, while a block that
    // never closed leaves nothing.
    EXPECT_EQ(strip_think(received), row.stripped) << row.name;
  }
}

TEST(FirstChars, CountsCharactersNotBytes) {
  // A ж is two bytes in UTF-8, so two characters are four bytes.
  EXPECT_EQ(first_chars("жжж", 2), "жж");
  EXPECT_EQ(first_chars("ab", 300), "ab");
  EXPECT_EQ(first_chars(std::string(400, 'x'), 300).size(), 300u);
}

}  // namespace
}  // namespace vorbellix::llm::wire
