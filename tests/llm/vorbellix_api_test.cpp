/*
 * Drives the hosted clean-up client against a fake HTTP server and a fake token source. Two plain
 * tests pin the helpers that cut text into pieces and pick the server address. The fixture then
 * sends text through clean_up(), which trims and cuts it, posts each piece with a bearer token,
 * and joins the answers or returns an LlmError. Tests script the server's replies before calling
 * run() and read the recorded requests afterwards; these pile up within one test.
 */
#include "llm/vorbellix_api.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "fakes/fake_server.hpp"

namespace vorbellix::llm::vorbellix_api {
namespace {

using testing::FakeReply;
using testing::FakeServer;
using testing::RecordedRequest;
using namespace std::chrono_literals;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(CutPieces, WindowsAndCuts) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::size_t> piece_chars;  // characters of each piece
  };
  // The full stop is character 1,500, past the middle of a 2,000-character window, so the first
  // piece ends there. The space after it belongs to neither piece, which leaves 600.
  const std::string sentence = repeat("a", 1499) + ". " + repeat("b", 600);                  // 2,101 chars
  // The full stop is character 501, too early to cut at, so the last white space in the window
  // decides: 500 + 2 + 1,200 = 1,702 characters, then 400.
  const std::string early_stop = repeat("a", 500) + ". " + repeat("b", 1200) + " " + repeat("c", 400);  // stop in first half
  const std::vector<Row> rows = {
      {"empty text is one empty piece", "   ", {0}},
      {"2000 characters after trimming: one piece", "  " + repeat("x", 2000) + "\n", {2000}},
      {"2001 characters: two pieces", repeat("x", 2001), {2000, 1}},
      {"cut after a sentence end in the second half", sentence, {1500, 600}},
      {"a stop in the first half gives way to the last white space", early_stop, {1702, 400}},
      {"ideographs without any break cut at 2000", repeat("字", 2500), {2000, 500}},
      {"ideograph full stop in the second half", repeat("字", 1200) + "。" + repeat("字", 1000), {1201, 1000}},
  };
  for (const auto& row : rows) {
    const auto pieces = cut_pieces(row.text);
    std::vector<std::size_t> counts;
    for (const auto& p : pieces) {
      std::size_t n = 0;
      // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives characters:
      // the three bytes of 字 add one.
      for (unsigned char c : p) n += (c & 0xC0) != 0x80;
      counts.push_back(n);
    }
    EXPECT_EQ(counts, row.piece_chars) << row.name;
  }
}

TEST(Base, FromTheEnvironmentValue) {
  struct Row {
    const char* name;
    std::optional<std::string> value;
    std::string base;
  };
  const std::string builtin(kDefaultBase);
  const std::vector<Row> rows = {
      {"absent", std::nullopt, builtin},
      {"blank", "  ", builtin},
      {"only slashes", "///", builtin},
      {"https trimmed and slashes removed", " https://llm.example.test/// ", "https://llm.example.test"},
      {"http on loopback", "http://127.0.0.1:8123/", "http://127.0.0.1:8123"},
      {"http on localhost", "http://localhost:9", "http://localhost:9"},
      {"plain http elsewhere refused", "http://llm.example.test", builtin},
      {"other scheme refused", "ftp://127.0.0.1", builtin},
      {"credentials in the address refused", "https://user@evil.test", builtin},
      {"not UTF-8", std::string("https://\xff"), builtin},
  };
  for (const auto& row : rows) {
    // Stays empty for the absent row, which keeps an unset value apart from a blank one; otherwise
    // it views row.value, which outlives the call.
    std::optional<std::string_view> v;
    if (row.value) v = *row.value;
    EXPECT_EQ(base_from(v), row.base) << row.name;
  }
}

// The callbacks capture this and read the results when they are called, so a test can swap token
// or refreshed between runs. The object must outlive any TokenSource made from it.
struct FakeTokens {
  std::atomic<int> gets = 0;
  std::atomic<int> refreshes = 0;
  TokenResult token = std::string("t1");
  TokenResult refreshed = std::string("t2");
  TokenSource source() {
    return TokenSource{[this] {
                         ++gets;
                         return token;
                       },
                       [this] {
                         ++refreshes;
                         return refreshed;
                       }};
  }
};

// base is initialised from server.url(""), so server must stay declared before it.
class HostedCleanUp : public ::testing::Test {
 protected:
  LlmResult<std::string> run(std::string_view text, std::uint64_t timeout_ms = 8000) {
    const TokenSource source = tokens.source();
    return clean_up(CleanUpCall{http, source, base, text, edits, "clean", timeout_ms});
  }
  static FakeReply answer(const std::string& text) { return FakeReply::json({{"text", text}, {"stop", "end"}}); }

  FakeServer server;
  std::string base = server.url("");
  net::HttpClient http{net::ClientOptions{"Vorbellix/1.4.1", std::nullopt, std::nullopt}};
  FakeTokens tokens;
  std::vector<std::string> edits{"case", "punctuation", "self_correction"};
};

TEST_F(HostedCleanUp, RequestBodyAndHeaders) {
  server.on("POST", "/v1/cleanup", answer("Hello there."));
  ASSERT_EQ(run("  hello there  "), "Hello there.");
  const auto seen = server.requests("POST", "/v1/cleanup");
  ASSERT_EQ(seen.size(), 1u);
  const auto body = seen[0].json();
  // The id cannot be known beforehand, so it is read from the body and spliced into the expected
  // text below.
  const std::string id = body["request_id"];
  EXPECT_TRUE(core::ids::is_uuid(id));
  // Index 14 comes after 8 digits, a hyphen, 4 digits and a hyphen: it is the version digit, 4 for
  // a random UUID.
  EXPECT_EQ(id[14], '4');
  // Compared as raw text, so the order of the keys counts too, and the dictated text must arrive
  // trimmed.
  EXPECT_EQ(seen[0].body,
            R"({"text":"hello there","edits":["case","punctuation","self_correction"],"model":"current","request_id":")" +
                id + R"(","client":{"platform":"macos","app_version":"1.4.1","transform":"clean"}})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer t1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "Vorbellix/1.4.1");
}

TEST_F(HostedCleanUp, PiecesInOrderWithTheirOwnIds) {
  int n = 0;
  // The second answer starts in lower case, yet the joined text has "Second": joining raises that
  // letter and puts one space between the pieces.
  server.on("POST", "/v1/cleanup", [&](const RecordedRequest&) { return answer(++n == 1 ? "First part." : "second part"); });
  // Must exist before run(), or the log line would be missed.
  core::log::Capture cap;
  const auto got = run(repeat("a", 1499) + ". " + repeat("b", 600));
  ASSERT_EQ(got, "First part. Second part");
  const auto seen = server.requests("POST", "/v1/cleanup");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].json()["request_id"], seen[1].json()["request_id"]);
  // The elapsed time varies, so the message is matched by its start and its end.
  bool logged = false;
  for (const auto& r : cap.of("vorbellix_lib::llm::vorbellix_api"))
    logged |= r.message.starts_with("vorbellix.api: cleaned 2 piece(s) in ") && r.message.ends_with(" ms");
  EXPECT_TRUE(logged);
}

TEST_F(HostedCleanUp, TooLongSendsNothing) {
  server.on("POST", "/v1/cleanup", answer("x"));
  // In windows of 2,000 characters this would be four pieces. The length is judged before a token
  // is fetched, so neither the token source nor the server is touched.
  EXPECT_EQ(run(repeat("x", 6001)), std::unexpected(LlmError::message_of("The dictation is too long for the Vorbellix model")));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(tokens.gets, 0);
}

TEST_F(HostedCleanUp, RefreshAfter401KeepsTheRequestId) {
  // The replies are served in order: the 401 to the first request, the answer to the repeat.
  server.on("POST", "/v1/cleanup", {FakeReply::text("", 401), answer("Done.")});
  ASSERT_EQ(run("done"), "Done.");
  const auto seen = server.requests("POST", "/v1/cleanup");
  ASSERT_EQ(seen.size(), 2u);
  // Equal bodies imply an equal request_id; the repeat differs in its bearer token.
  EXPECT_EQ(seen[0].body, seen[1].body);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer t1");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer t2");
  EXPECT_EQ(tokens.refreshes, 1);
}

TEST_F(HostedCleanUp, AnswersAndFailures) {
  struct Row {
    const char* name;
    std::vector<FakeReply> replies;
    LlmError error;
    // How many requests the row should cause, which tells a repeated call from one given up at
    // once.
    std::size_t requests;
  };
  const LlmError unfinished = LlmError::provider("the model did not finish its answer");
  // In the first row one listed 401 answers both requests, so a refreshed token that is refused
  // again ends in unauthorized. Without Retry-After the wait is 0 here, not the one second of
  // wire::retry_after_ms(). When a 502 body cannot be read, the status stands in for the error
  // code, giving "502 502".
  const std::vector<Row> rows = {
      {"second 401", {FakeReply::text("", 401)}, LlmError::unauthorized("vorbellix.api"), 2},
      {"403 is not retried", {FakeReply::text("", 403)}, LlmError::unauthorized("vorbellix.api"), 1},
      {"429 without Retry-After", {FakeReply::text("", 429)}, LlmError::rate_limited("vorbellix.api", 0), 1},
      {"429 with Retry-After 7", {FakeReply::text("", 429).header("Retry-After", "7")},
       LlmError::rate_limited("vorbellix.api", 7000), 1},
      {"504", {FakeReply::text("", 504)}, LlmError::timeout(0), 1},
      {"500 with a code", {FakeReply::json({{"error", {{"code", "overloaded"}, {"message", "busy"}}}}, 500)},
       LlmError::provider("500 overloaded"), 1},
      {"502 with an unreadable body", {FakeReply::text("<html>", 502)}, LlmError::provider("502 502"), 1},
      {"blank text", {FakeReply::json({{"text", "   "}})}, unfinished, 1},
      {"stopped at the limit", {FakeReply::json({{"text", "Half"}, {"stop", "limit"}})}, unfinished, 1},
  };
  for (const auto& row : rows) {
    server.on("POST", "/v1/cleanup", row.replies);
    // Requests add up across the rows, so each row checks the growth and not the total.
    const std::size_t before = server.requests().size();
    EXPECT_EQ(run("text"), std::unexpected(row.error)) << row.name;
    EXPECT_EQ(server.requests().size() - before, row.requests) << row.name;
  }
  for (const auto& [name, reply] : {std::pair{"204", FakeReply::text("", 204)}, {"no text", FakeReply::json({{"stop", "end"}})}}) {
    server.on("POST", "/v1/cleanup", reply);
    const auto got = run("text");
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().kind, LlmError::Kind::Provider) << name;
  }
}

TEST_F(HostedCleanUp, TokenFailures) {
  struct Row {
    const char* name;
    TokenError error;
    LlmError expected;
  };
  const std::vector<Row> rows = {
      {"signed out", TokenError::signed_out(), LlmError::message_of("Sign in to use Vorbellix LLM")},
      {"keychain", TokenError::keychain(), LlmError::message_of("Sign in to use Vorbellix LLM")},
      {"unreachable", TokenError::unreachable("could not connect"), LlmError::network("could not connect")},
      {"refused with 401", TokenError::of_status(401, "invalid_grant"), LlmError::unauthorized("vorbellix.api")},
      {"refresh answered 500", TokenError::of_status(500, "internal"), LlmError::provider("500 internal")},
      {"unexpected answer", TokenError::unexpected("bad JSON"), LlmError::provider("bad JSON")},
  };
  server.on("POST", "/v1/cleanup", answer("x"));
  for (const auto& row : rows) {
    // The failure is returned before anything is posted, hence the empty request list checked
    // after the loop.
    tokens.token = std::unexpected(row.error);
    EXPECT_EQ(run("text"), std::unexpected(row.expected)) << row.name;
  }
  EXPECT_TRUE(server.requests().empty());

  // The first token works again, so the call reaches the server, gets a 401 and then fails in the
  // refresh. The single request shows that nothing is repeated without a new token.
  tokens.token = std::string("t1");
  tokens.refreshed = std::unexpected(TokenError::signed_out());
  server.on("POST", "/v1/cleanup", FakeReply::text("", 401));
  EXPECT_EQ(run("text"), std::unexpected(LlmError::message_of("Sign in to use Vorbellix LLM")));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HostedCleanUp, OwnTimeLimitAndUnreachable) {
  // The answer comes after 2 s and the limit is 300 ms, so the client gives up first. The error
  // carries that limit, whereas a 504 from the server gives timeout(0).
  server.on("POST", "/v1/cleanup", answer("late").after(2s));
  EXPECT_EQ(run("text", 300), std::unexpected(LlmError::timeout(300)));
  server.stop();
  const auto got = run("text");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, LlmError::Kind::Network);
}

TEST(HostedProvider, OnlyCleansUpDictation) {
  HostedProvider p;
  EXPECT_EQ(p.id(), "vorbellix.api");
  EXPECT_EQ(p.display_name(), "Vorbellix LLM");
  EXPECT_FALSE(p.requires_api_key());
  // Still false afterwards: the refusal comes back as the result, with no text delivered to the
  // callback.
  bool called = false;
  EXPECT_EQ(p.stream(CompletionRequest{}, [&](std::string_view) { called = true; }),
            std::unexpected(LlmError::message_of("The Vorbellix model only cleans up dictation")));
  EXPECT_FALSE(called);
  const std::vector<ModelInfo> one = {{"current", "Vorbellix LLM", std::nullopt, 0.0, 0.0, false}};
  EXPECT_EQ(p.list_models(), one);
}

}  // namespace
}  // namespace vorbellix::llm::vorbellix_api
