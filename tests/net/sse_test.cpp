/*
 * Checks how bytes of an event stream become SseEvent values, first with SseParser alone and then
 * with stream_events() reading from a fake server. The parser keeps unfinished lines and events
 * between calls to feed(), so the pieces of one stream must go to the same parser in order.
 * stream_events() calls the opening handler with the response head, then the event handler for
 * each event until that returns false or the stream ends.
 */
#include "net/sse.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_server.hpp"

namespace vorbellix::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeServer;

// Each call uses a new parser, so no id or half-read event carries over from one text to the next.
std::vector<SseEvent> parse_all(std::string_view text) { return SseParser().feed(text); }

TEST(SseParser, Lines) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<SseEvent> events;
  };
  // An expected event lists its name, data and id. In the id row, the first event sets 7, the
  // second inherits it, and the bare id field clears it before the third.
  const Row rows[] = {
      {"named event", "event: ping\ndata: {}\n\n", {{"ping", "{}", ""}}},
      {"no name is message", "data: hi\n\n", {{"message", "hi", ""}}},
      {"name alone is an event", "event: sync.changed\n\n", {{"sync.changed", "", ""}}},
      {"crlf and several crs", "event: a\r\ndata: x\r\r\n\r\n", {{"a", "x", ""}}},
      {"two data lines join with lf", "data: a\ndata: b\n\n", {{"message", "a\nb", ""}}},
      {"no space, one space, two spaces", "data:v\n\ndata: v\n\ndata:  v\n\n",
       {{"message", "v", ""}, {"message", "v", ""}, {"message", " v", ""}}},
      {"bare data field", "data\n\n", {{"message", "", ""}}},
      {"empty first data line adds no lf", "data:\ndata: b\n\n", {{"message", "b", ""}}},
      {"event name is trimmed", "event:   spaced  \ndata: 1\n\n", {{"spaced", "1", ""}}},
      {"comments and unknown fields ignored", ": keep-alive\nretry: 10\nfoo: bar\ndata: x\n\n",
       {{"message", "x", ""}}},
      {"blank lines alone give nothing", "\n\n\r\n", {}},
      {"unfinished event waits", "data: never ends\n", {}},
      {"id carries to later events", "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {{"message", "a", "7"}, {"message", "b", "7"}, {"message", "c", ""}}},
      {"id alone gives no event", "id: 3\n\n", {}},
      {"later name replaces earlier", "event: a\nevent: b\ndata: 1\n\n", {{"b", "1", ""}}},
      {"invalid utf-8 replaced", "data: a\xff" "b\n\n", {{"message", "a\xEF\xBF\xBD" "b", ""}}},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_all(r.text), r.events) << r.name;
}

TEST(SseParser, SplitAtEveryByteGivesTheSameEvents) {
  const std::string text =
      ": hello\r\nevent: content_block_delta\r\ndata: {\"t\":\"Zoë \xF0\x9F\x98\x80\"}\r\n\r\n"
      "id: 42\ndata: line one\ndata: line two\n\nevent: done\n\n";
  const auto whole = parse_all(text);
  ASSERT_EQ(whole.size(), 3u);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    // Starting at cut allows an empty middle piece. The first cut falls at every byte, while the
    // second moves in steps of 7 to limit the number of pairs.
    for (std::size_t cut2 = cut; cut2 <= text.size(); cut2 += 7) {
      SseParser p;
      auto events = p.feed(std::string_view(text).substr(0, cut));
      auto more = p.feed(std::string_view(text).substr(cut, cut2 - cut));
      auto rest = p.feed(std::string_view(text).substr(cut2));
      events.insert(events.end(), more.begin(), more.end());
      events.insert(events.end(), rest.begin(), rest.end());
      ASSERT_EQ(events, whole) << "cuts at " << cut << " and " << cut2;
    }
  }
}

TEST(SseParser, Caps) {
  // The six bytes taken off are the length of "data: ", so the whole line is exactly at the limit
  // and must survive uncut.
  const std::string exact(SseParser::kMaxLine - 6, 'x');  // "data: " + exact = 65,536 bytes
  auto whole = parse_all("data: " + exact + "\n\n");
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].data, exact);

  // Four bytes too many: the line is cut at its limit, which drops the four y's, and the event is
  // still delivered.
  auto cut = parse_all("data: " + exact + "yyyy\n\n");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].data, exact);

  // A value that would take the data past the cap is dropped; the LF before it stays.
  const std::string half(40000, 'a');
  // Joined, the values would need 40,000 + 1 + 40,000 = 80,001 bytes. The second is dropped whole
  // rather than cut to fit, which leaves 40,001 bytes.
  auto over = parse_all("data: " + half + "\ndata: " + half + "\n\n");
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].data, half + "\n");

  // Empty data lines after a full event add no more LFs.
  const std::string rest(SseParser::kMaxData - half.size() - 1, 'b');
  // The two values and the LF between them fill the data to exactly kMaxData, so even one more LF
  // would exceed it.
  std::string full = "data: " + half + "\ndata: " + rest + "\n";
  for (int i = 0; i < 1000; ++i) full += "data:\n";
  auto capped = parse_all(full + "\n");
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].data.size(), SseParser::kMaxData);
  EXPECT_TRUE(capped[0].data == half + "\n" + rest);
}

TEST(SseStream, EventsSplitAcrossChunksAtAwkwardBytes) {
  FakeServer server;
  // Cuts inside "data:", between CR and LF, inside a multi-byte character and between the two LFs.
  server.on("GET", "/events",
            FakeReply::stream({"event: sync.chan", "ged\r", "\ndata: {\"device_id\":\"\xC3", "\xA9\"}\r\n", "\r",
                               "\n: ping\n\nda", "ta: a\ndata: b\n", "\n", "data: unfinished"},
                              15ms));
  std::vector<SseEvent> events;
  int opened = 0;
  auto r = stream_events(
      HttpClient(), Request::get(server.url("/events")).bearer("tok"),
      [&](const SseEvent& e) {
        events.push_back(e);
        return true;
      },
      [&](const ResponseHead& head) {
        ++opened;
        return head.status == 200;
      });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(opened, 1);
  // The comment gives no event, and neither does the last data line, because the stream ends
  // before a blank line completes it.
  const std::vector<SseEvent> want = {{"sync.changed", "{\"device_id\":\"\xC3\xA9\"}", ""}, {"message", "a\nb", ""}};
  EXPECT_EQ(events, want);
  auto seen = server.requests("GET", "/events");
  ASSERT_EQ(seen.size(), 1u);
  // The test sets no Accept header on its request; stream_events() is what asks for an event
  // stream.
  EXPECT_EQ(seen[0].header("Accept"), "text/event-stream");
}

TEST(SseStream, HandlerCanEndTheStream) {
  FakeServer server;
  server.on("GET", "/events", FakeReply::stream({"data: 1\n\ndata: 2\n\n", "data: 3\n\n"}, 2000ms));
  std::vector<std::string> data;
  const auto start = std::chrono::steady_clock::now();
  auto r = stream_events(HttpClient(), Request::get(server.url("/events")), [&](const SseEvent& e) {
    data.push_back(e.data);
    // Returns false on the second event. Both events are in the first chunk, and the next comes
    // after a 2000 ms pause, so finishing within 1500 ms shows that the stream ended without
    // waiting for it. The result is still a success.
    return data.size() < 2;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(data, (std::vector<std::string>{"1", "2"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace
}  // namespace vorbellix::net
