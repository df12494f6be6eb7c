/*
 * Checks how a Range header value becomes a byte range and how a request for a recording becomes a
 * response. The range parser is tried alone, on a table of strings and file sizes. The other tests
 * work on a history fixture: they build a GET request, hand it to serve_recording together with
 * the history, and compare status, type, headers and body. The last three cover the log lines and
 * the answers given when the history is closed or its table is gone.
 */
#include "commands/recording.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "history/fixture.hpp"

namespace vorbellix::commands {
namespace {

using Range = std::optional<ByteRange>;

// Both ends of a range are inclusive, so the first hundred bytes are 0-99 and the last hundred of
// 1000 are 900-999. An end past the file is clamped, as 990-5000 becomes 990-999, but a start
// equal to the size gives no range. A number too big for 64 bits is rejected, not clamped.
TEST(ByteRange, OneSatisfiableRangeOrNone) {
  struct Row {
    const char* name;
    std::string value;
    std::uint64_t total;
    // nullopt stands for malformed and unsatisfiable values alike, so a caller cannot tell the two
    // apart.
    Range expected;
  };
  const Row rows[] = {
      {"first hundred", "bytes=0-99", 1000, ByteRange{0, 99}},
      {"open end", "bytes=900-", 1000, ByteRange{900, 999}},
      {"suffix", "bytes=-100", 1000, ByteRange{900, 999}},
      {"suffix longer than the file", "bytes=-5000", 1000, ByteRange{0, 999}},
      {"end past the file", "bytes=990-5000", 1000, ByteRange{990, 999}},
      {"blanks around the numbers", "bytes= 10 - 20", 1000, ByteRange{10, 20}},
      {"plus signs", "bytes=+1-+2", 1000, ByteRange{1, 2}},
      {"start at the end", "bytes=1000-", 1000, std::nullopt},
      {"reversed", "bytes=20-10", 1000, std::nullopt},
      {"empty suffix", "bytes=-0", 1000, std::nullopt},
      {"no numbers", "bytes=-", 1000, std::nullopt},
      {"two ranges", "bytes=0-1,5-9", 1000, std::nullopt},
      {"capital unit", "Bytes=0-1", 1000, std::nullopt},
      {"no equals sign", "bytes 0-1", 1000, std::nullopt},
      {"other unit", "items=0-1", 1000, std::nullopt},
      {"negative end", "bytes=0--1", 1000, std::nullopt},
      {"letters", "bytes=a-b", 1000, std::nullopt},
      {"beyond 64 bits", "bytes=0-99999999999999999999", 1000, std::nullopt},
      {"empty recording", "bytes=0-", 0, std::nullopt},
      {"empty recording, suffix", "bytes=-5", 0, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_byte_range(r.value, r.total), r.expected) << r.name;
}

class Recordings : public history::testing::HistoryFixture {
 protected:
  // Calls the handler directly, so the URI and the header names reach it exactly as the test
  // spells them.
  platform::UriResponse get(std::string uri, std::map<std::string, std::string> headers = {}) {
    platform::UriRequest r;
    r.method = "GET";
    r.uri = std::move(uri);
    r.headers = std::move(headers);
    return serve_recording(&history_, r);
  }
  // After the RIFF mark each letter follows from its position, so a slice cut a few bytes off does
  // not match: byte 4 is 'e' and byte 900 is 'q'. An n below 4 still gives the four bytes of RIFF.
  std::string wav_of(std::size_t n) {
    std::string bytes = "RIFF";
    while (bytes.size() < n) bytes.push_back(static_cast<char>('a' + bytes.size() % 26));
    return bytes;
  }
};

std::string header(const platform::UriResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// An id that parses but has no audio behind it gets 404, while text that is no signed 64-bit
// integer gets 400; so -5 is in the first group and a lone minus in the second. Slashes before the
// id are skipped, one after it is refused. Percent codes are not decoded: 4%32 would read as 42,
// yet it gets 400.
TEST_F(Recordings, ServedByIdWithTypeAndRanges) {
  const std::string wav = wav_of(1000);
  const auto id = insert({.audio = wav});
  // The length is passed because the data starts with zero bytes, where a plain C string would
  // end. The literal is split after \x18 since the f that follows is a hex digit and would be
  // drawn into the escape. Four bytes and twelve make 16.
  const auto mp4_id = insert({.audio = std::string("\0\0\0\x18" "ftypM4A rest", 16)});
  // One byte short of the RIFF mark, so the type falls back to application/octet-stream.
  const auto tiny = insert({.audio = std::string("RIF")});
  // An empty blob differs from no blob: this entry is served with 200 and an empty body, the next
  // one gets 404.
  const auto empty = insert({.audio = std::string()});
  const auto none = insert({});
  const auto s = [](std::int64_t v) { return std::to_string(v); };
  struct Row {
    const char* name;
    std::string uri;
    std::map<std::string, std::string> headers;
    int status;
    std::string type;
    std::string range;  // Content-Range
    std::string body;
  };
  // The range header is spelled in both cases because the handler has to find it either way. The
  // last id is one more than a signed 64-bit integer can hold.
  const Row rows[] = {
      {"whole wav", "sorec://localhost/" + s(id), {}, 200, "audio/wav", "<none>", wav},
      {"slashes before the id", "sorec://localhost///" + s(id), {}, 200, "audio/wav", "<none>", wav},
      {"plus sign", "sorec://localhost/+" + s(id), {}, 200, "audio/wav", "<none>", wav},
      {"leading zeros", "sorec://localhost/000" + s(id), {}, 200, "audio/wav", "<none>", wav},
      {"query ignored", "sorec://localhost/" + s(id) + "?t=3", {}, 200, "audio/wav", "<none>", wav},
      {"first hundred bytes", "sorec://localhost/" + s(id), {{"range", "bytes=0-99"}}, 206, "audio/wav",
       "bytes 0-99/1000", wav.substr(0, 100)},
      {"suffix range", "sorec://localhost/" + s(id), {{"Range", "bytes=-100"}}, 206, "audio/wav",
       "bytes 900-999/1000", wav.substr(900)},
      {"unsatisfiable range gives the whole", "sorec://localhost/" + s(id), {{"range", "bytes=1000-"}}, 200,
       "audio/wav", "<none>", wav},
      {"range with a control byte is ignored", "sorec://localhost/" + s(id), {{"range", "bytes=0-9\n"}}, 200,
       "audio/wav", "<none>", wav},
      {"mp4", "sorec://localhost/" + s(mp4_id), {}, 200, "audio/mp4", "<none>", std::string("\0\0\0\x18" "ftypM4A rest", 16)},
      {"three bytes", "sorec://localhost/" + s(tiny), {}, 200, "application/octet-stream", "<none>", "RIF"},
      {"empty blob", "sorec://localhost/" + s(empty), {}, 200, "application/octet-stream", "<none>", ""},
      {"empty blob with a range", "sorec://localhost/" + s(empty), {{"range", "bytes=0-"}}, 200,
       "application/octet-stream", "<none>", ""},
      {"row without audio", "sorec://localhost/" + s(none), {}, 404, "text/plain", "<none>", "that dictation has no audio"},
      {"no such row", "sorec://localhost/999", {}, 404, "text/plain", "<none>", "that dictation has no audio"},
      {"negative id", "sorec://localhost/-5", {}, 404, "text/plain", "<none>", "that dictation has no audio"},
      {"empty id", "sorec://localhost/", {}, 400, "text/plain", "<none>", "that is not a dictation id"},
      {"no path", "sorec://localhost", {}, 400, "text/plain", "<none>", "that is not a dictation id"},
      {"trailing slash", "sorec://localhost/" + s(id) + "/", {}, 400, "text/plain", "<none>", "that is not a dictation id"},
      {"percent-encoded digit", "sorec://localhost/4%32", {}, 400, "text/plain", "<none>", "that is not a dictation id"},
      {"letters", "sorec://localhost/abc", {}, 400, "text/plain", "<none>", "that is not a dictation id"},
      {"a lone minus", "sorec://localhost/-", {}, 400, "text/plain", "<none>", "that is not a dictation id"},
      {"a path that climbs", "sorec://localhost/../../etc/passwd", {}, 400, "text/plain", "<none>",
       "that is not a dictation id"},
      {"beyond 64 bits", "sorec://localhost/9223372036854775808", {}, 400, "text/plain", "<none>",
       "that is not a dictation id"},
  };
  for (const auto& r : rows) {
    const auto got = get(r.uri, r.headers);
    EXPECT_EQ(got.status, r.status) << r.name;
    EXPECT_EQ(got.content_type, r.type) << r.name;
    EXPECT_EQ(header(got, "Content-Range"), r.range) << r.name;
    EXPECT_EQ(got.body, r.body) << r.name;
    // Whole, partial and empty successes must announce range support; error answers are not held
    // to it.
    if (r.status < 300) {
      EXPECT_EQ(header(got, "Accept-Ranges"), "bytes") << r.name;
    }
  }
}

TEST_F(Recordings, RefusalsAreLogged) {
  // Has to exist before the requests are made, or their log lines would be missed.
  core::log::Capture cap;
  const auto id = insert({.audio = wav_of(10)});
  (void)get("sorec://localhost/abc");
  (void)get("sorec://localhost/" + std::to_string(id), {{"range", "bytes=2-3"}});
  EXPECT_TRUE(cap.contains(core::log::Level::Warn, "recording request refused: that is not a dictation id"));
  // The size logged is that of the whole recording, 10 bytes, although range 2-3 covers two.
  EXPECT_TRUE(cap.contains(core::log::Level::Info,
                           fmt::format("serving the recording of entry {}: 10 bytes of audio/wav, range 2-3", id)));
}

TEST_F(Recordings, WithoutAnOpenHistory) {
  // get still passes the address of history_, so this is the case of a history that is present but
  // closed. The null pointer further down is a separate case with the same status.
  drop_history();
  const auto r = get("sorec://localhost/1");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "history is not available");
  platform::UriRequest req;
  req.uri = "sorec://localhost/1";
  EXPECT_EQ(serve_recording(nullptr, req).status, 503);
}

TEST_F(Recordings, AFailedReadIsNotServed) {
  // Without the table the query itself fails. That must give 500 and not the 404 of a missing
  // entry, or a broken store would look like a dictation without audio.
  ASSERT_TRUE(conn().exec("DROP TABLE entries"));
  const auto r = get("sorec://localhost/1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "the recording could not be read");
}

}  // namespace
}  // namespace vorbellix::commands
