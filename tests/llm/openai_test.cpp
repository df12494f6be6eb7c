/*
 * Drives the OpenAI-compatible providers over HTTP against a fake server and checks both what they
 * send and how they read the answer. The fixture stores keys for four ids and gives each of the
 * five base addresses its own path on one server, so a recorded request shows which entry sent it.
 * A test registers a reply with `server.on`, calls `complete`, `stream` or `list_models`, and may
 * then read the recorded requests back. Parsing rules that do not depend on the entry are tried
 * through a single entry each.
 */
#include "llm/openai.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_server.hpp"
#include "key_store.hpp"
#include "llm/providers.hpp"

namespace vorbellix::llm {
namespace {

using testing::FakeReply;
using testing::FakeServer;
using namespace std::chrono_literals;

using test::J;

class OpenAiCompat : public ::testing::Test {
 protected:
  void SetUp() override {
    // "ollama" gets no key here, so the tests that go through it also show that an entry without a
    // key can send. A failed ASSERT in SetUp keeps the test body from running.
    for (const char* id : {"openai", "groq", "openrouter", "gemini"}) ASSERT_TRUE(keys.put(id, std::string("key-") + id));
  }

  Endpoints endpoints() const {
    Endpoints e;
    e.openai = server.url("/openai/v1");
    e.groq = server.url("/groq/v1");
    e.ollama = server.url("/ollama/v1");
    e.openrouter = server.url("/router/v1");
    e.gemini = server.url("/gemini/v1");
    return e;
  }
  // Hands over the key source rather than a key value, and builds a new provider on each call, so
  // no state inside a provider passes from one table row to the next.
  ProviderPtr provider(std::string_view id) const { return provider_for_id(keys.source(), id, endpoints()); }

  static CompletionRequest request() {
    CompletionRequest r;
    r.model = "m1";
    r.system = "sys";
    r.user = "hello";
    r.timeout_ms = 5000;
    r.max_tokens = 256;
    // A float, while the expected body holds the text 0.2. Widened to double without rounding, it
    // would print as 0.20000000298023224 and break the body comparison.
    r.temperature = 0.2f;
    return r;
  }
  // The smallest answer that still yields text: one choice with a message that holds only
  // `content`. `json::array` makes the list explicit, so a single choice cannot be taken for
  // anything but a one-element array.
  static FakeReply chat(std::string content) {
    nlohmann::json choice = {{"message", {{"content", content}}}};
    return FakeReply::json({{"choices", nlohmann::json::array({choice})}});
  }

  test::KeyStore keys;
  FakeServer server;
};

// Bodies are compared as text, not as parsed JSON, so the field order is part of the check as well
// as the values. A plain `nlohmann::json` object would sort its keys and put max_tokens before
// messages.
TEST_F(OpenAiCompat, RequestBodiesAndHeadersPerEntry) {
  struct Row {
    const char* id;
    const char* path;
    std::optional<std::string> authorization;
    bool reasoning_effort;
    bool attribution;
  };
  const std::vector<Row> rows = {
      {"openai", "/openai/v1/chat/completions", "Bearer key-openai", false, false},
      {"groq", "/groq/v1/chat/completions", "Bearer key-groq", false, false},
      {"gemini", "/gemini/v1/chat/completions", "Bearer key-gemini", false, false},
      {"openrouter", "/router/v1/chat/completions", "Bearer key-openrouter", false, true},
      {"ollama", "/ollama/v1/chat/completions", std::nullopt, true, false},
  };
  for (const auto& row : rows) {
    server.on("POST", row.path, chat("fine"));
    EXPECT_EQ(provider(row.id)->complete(request()), "fine") << row.id;
    const auto seen = server.requests("POST", row.path);
    // Each row has its own path, so exactly one request is due there; the ASSERT also guards the
    // `seen[0]` reads below.
    ASSERT_EQ(seen.size(), 1u) << row.id;
    const std::string expected =
        std::string(R"({"model":"m1","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hello"}],)") +
        R"("max_tokens":256,"temperature":0.2)" + (row.reasoning_effort ? R"(,"reasoning_effort":"none")" : "") + "}";
    EXPECT_EQ(seen[0].body, expected) << row.id;
    EXPECT_EQ(seen[0].header("Authorization"), row.authorization) << row.id;
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json") << row.id;
    EXPECT_EQ(seen[0].header("HTTP-Referer").has_value(), row.attribution) << row.id;
    // Both sides are optionals: for the entries without attribution the header has to be absent,
    // and an empty value would not pass.
    EXPECT_EQ(seen[0].header("X-Title"), row.attribution ? std::optional<std::string>("Vorbellix") : std::nullopt)
        << row.id;
    if (row.attribution) {
      EXPECT_EQ(seen[0].header("HTTP-Referer"), std::string(kProductPage));
    }
  }
}

// Covers both calls that need the key. The error carries the display name "Groq", not the id
// "groq".
TEST_F(OpenAiCompat, MissingKeySendsNothing) {
  ASSERT_TRUE(keys.remove("groq"));
  server.on("POST", "/groq/v1/chat/completions", chat("x"));
  EXPECT_EQ(provider("groq")->complete(request()), std::unexpected(LlmError::missing_key("Groq")));
  EXPECT_EQ(provider("groq")->list_models().error(), LlmError::missing_key("Groq"));
  // Without arguments the list covers every path, so a request sent to a wrong address would show
  // up too.
  EXPECT_TRUE(server.requests().empty());
}

// One provider, three requests: the key is read at each from the runtime its source hands out then;
// with none the request is refused as keyless and never sent.
TEST_F(OpenAiCompat, TheKeyIsReadAtEachRequestThroughTheSource) {
  auto other = std::make_shared<secrets::MemoryStore>();
  ASSERT_TRUE(other->write(std::string(secrets::keychain::kService), "openai", "key-later"));
  std::shared_ptr<account::Runtime> now = keys.runtime;
  // The lambda captures `now` by reference, so assigning to `now` below changes what this one
  // provider gets at its next request. `now` has to outlive `made`.
  const auto made = provider_for_id([&now] { return now; }, "openai", endpoints());
  server.on("POST", "/openai/v1/chat/completions", chat("fine"));
  EXPECT_EQ(made->complete(request()), "fine");
  now = std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(), other);
  EXPECT_EQ(made->complete(request()), "fine");
  now = nullptr;
  EXPECT_EQ(made->complete(request()), std::unexpected(LlmError::missing_key("OpenAI")));
  const auto seen = server.requests("POST", "/openai/v1/chat/completions");
  // Two, not three: the call made while the source returned null was refused before anything was
  // sent.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer key-openai");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer key-later");
}

// Sorts answers into three outcomes: text, a well-formed answer without text, and an HTTP status
// error. Null content, a message without content and an empty choice list are all the "no text"
// case, as is an answer that is empty once its think block is removed. Retry-After is given in
// seconds and the error holds milliseconds, so 7 becomes 7000.
TEST_F(OpenAiCompat, CompleteAnswers) {
  struct Row {
    const char* name;
    FakeReply reply;
    LlmResult<std::string> expected;
  };
  const std::string no_text = "the model returned no text";
  const std::vector<Row> rows = {
      {"text trimmed", chat("  Hi there \n"), std::string("Hi there")},
      {"reasoning stripped", chat("<think>hmm</think>\nAnswer"), std::string("Answer")},
      {"only reasoning", chat("<think>hmm</think>  "), std::unexpected(LlmError::provider(no_text))},
      {"empty choices", FakeReply::json(J(R"({"choices":[]})")), std::unexpected(LlmError::provider(no_text))},
      {"null content", FakeReply::json(J(R"({"choices":[{"message":{"content":null}}]})")),
       std::unexpected(LlmError::provider(no_text))},
      {"message without content", FakeReply::json(J(R"({"choices":[{"message":{}}]})")),
       std::unexpected(LlmError::provider(no_text))},
      {"403 unauthorized", FakeReply::text("no", 403), std::unexpected(LlmError::unauthorized("Ollama"))},
      {"404 names the entry", FakeReply::text("no", 404), std::unexpected(LlmError::provider("Ollama returned HTTP 404"))},
      {"429 with Retry-After", FakeReply::text("slow", 429).header("Retry-After", "7"),
       std::unexpected(LlmError::rate_limited("Ollama", 7000))},
  };
  for (const auto& row : rows) {
    // Registering the same method and path again replaces the earlier reply; each row depends on
    // that.
    server.on("POST", "/ollama/v1/chat/completions", row.reply);
    EXPECT_EQ(provider("ollama")->complete(request()), row.expected) << row.name;
  }
}

// The counterpart to the "no text" rows above: here the shape itself is wrong. A choice with no
// `message` at all is unreadable, whereas a message with no `content` is merely empty. Only the
// prefix of the text is checked, so the detail after it may change freely.
TEST_F(OpenAiCompat, UnreadableAnswers) {
  struct Row {
    const char* name;
    FakeReply reply;
  };
  const std::vector<Row> rows = {
      {"empty object", FakeReply::json(nlohmann::json::object())},
      {"choice without message", FakeReply::json(J(R"({"choices":[{}]})"))},
      {"not JSON", FakeReply::text("<html>")},
  };
  for (const auto& row : rows) {
    server.on("POST", "/ollama/v1/chat/completions", row.reply);
    const auto got = provider("ollama")->complete(request());
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error().kind, LlmError::Kind::Provider) << row.name;
    EXPECT_TRUE(got.error().text.starts_with("unreadable response: ")) << row.name << ": " << got.error().text;
  }
}

// One server-sent event with a piece of text. The blank line at the end closes the event.
std::string delta(const std::string& content) {
  nlohmann::json choice = {{"delta", {{"content", content}}}};
  return "data: " + nlohmann::json({{"choices", nlohmann::json::array({choice})}}).dump() + "\n\n";
}

// Compares two results of the same stream: the pieces handed to the callback and the final answer.
// They differ by design of the rules checked here: the pieces keep their white space, while the
// answer is trimmed, so "\n\nSure" is shown and "Sure" is returned.
TEST_F(OpenAiCompat, Streams) {
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> deltas;
    LlmResult<std::string> answer;
  };
  const auto no_text = std::unexpected(LlmError::provider("the model returned no text"));
  // 300 characters but 301 bytes, since the last letter takes two bytes in UTF-8. A cut that
  // counted bytes would split that letter and fail the comparison.
  const std::string err300 = std::string(299, 'e') + "ж";
  // Text that may still turn into a think tag is held back: "<th" and "ink>plan" arrive apart and
  // neither is shown. A lone "<" at the end is never shown, yet it counts in the answer. Leading
  // spaces wait for the first visible text, so "  " and "Hi" come out as one piece. `[DONE]` does
  // not end the reading, as "B" after it still arrives. An error object does end it: "more" is not
  // delivered.
  const std::vector<Row> rows = {
      {"think block hidden", {delta("<th"), delta("ink>plan"), delta("</think>"), delta("\n\nSure")}, {"\n\nSure"},
       std::string("Sure")},
      {"leading spaces shown with the text", {delta("  "), delta("Hi")}, {"  Hi"}, std::string("Hi")},
      {"a lone < still answers", {delta("<")}, {}, std::string("<")},
      {"unclosed think", {delta("<think>"), delta("forever")}, {}, no_text},
      {"no space after colon, DONE, event, comment, blank lines, last line without LF",
       {"event: message\n", ": keep-alive\n", "\n", "data:{\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\n",
        "data: [DONE]\n", "data: {\"choices\":[{\"delta\":{\"content\":\"B\"}}]}"},
       {"A", "B"}, std::string("AB")},
      {"CRLF lines", {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\n"}, {"x"}, std::string("x")},
      {"plain JSON body without data lines", {R"({"choices":[{"message":{"content":"hi"}}]})"}, {}, no_text},
      {"error event cut to 300 characters",
       {delta("ok"), "data: " + nlohmann::json({{"error", {{"message", err300 + "tail"}}}}).dump() + "\n", delta("more")},
       {"ok"}, std::unexpected(LlmError::provider(err300))},
      {"error as plain text ignored", {"data: {\"error\":\"nope\"}\n", delta("fine")}, {"fine"}, std::string("fine")},
  };
  for (const auto& row : rows) {
    server.on("POST", "/openai/v1/chat/completions", FakeReply::stream(row.chunks, 0ms));
    std::vector<std::string> seen;
    const auto got = provider("openai")->stream(request(), [&](std::string_view d) { seen.emplace_back(d); });
    EXPECT_EQ(got, row.answer) << row.name;
    EXPECT_EQ(seen, row.deltas) << row.name;
  }
  const auto sent = server.requests("POST", "/openai/v1/chat/completions");
  ASSERT_FALSE(sent.empty());
  // The streaming flag is the last field, after the same fields that `complete` sends.
  EXPECT_TRUE(sent[0].body.ends_with(R"("temperature":0.2,"stream":true})")) << sent[0].body;
}

TEST_F(OpenAiCompat, StreamStatusAndTimeout) {
  // The header name is in lower case and the number has a plus sign; both must still be read as 7
  // seconds.
  server.on("POST", "/openai/v1/chat/completions", FakeReply::text("busy", 429).header("retry-after", "+7"));
  EXPECT_EQ(provider("openai")->stream(request(), {}), std::unexpected(LlmError::rate_limited("OpenAI", 7000)));
  server.on("POST", "/openai/v1/chat/completions", FakeReply::stream({delta("a")}, 0ms).after(3s));
  auto r = request();
  // Well below the 3 second delay of the reply, so the limit runs out first. The error reports the
  // limit that was set, 300, not the time that passed.
  r.timeout_ms = 300;
  EXPECT_EQ(provider("openai")->stream(r, {}), std::unexpected(LlmError::timeout(300)));
}

// Covers the fallbacks for each field. The "models/" prefix is dropped from the id; a missing or
// null name falls back to the id, but an empty name stays empty. Prices arrive as text per token
// and are kept per million: "0.0000015" becomes 1.5. A null price or one that is not a number
// leaves the field empty without losing the model.
TEST_F(OpenAiCompat, ModelList) {
  server.on("GET", "/gemini/v1/models",
            FakeReply::json(J(R"({"data":[{"id":"models/gemini-2.0-flash"},
              {"id":"a","name":"","context_length":8192,"pricing":{"prompt":"0.0000015","completion":"0.00000012345678"}},
              {"id":"b","name":null,"pricing":{"prompt":"free","completion":null}}]})")));
  const auto models = provider("gemini")->list_models();
  ASSERT_TRUE(models) << models.error().message();
  const std::vector<ModelInfo> expected = {
      {"gemini-2.0-flash", "gemini-2.0-flash", std::nullopt, std::nullopt, std::nullopt, true},
      {"a", "", 8192u, 1.5, 0.123457, true},
      {"b", "b", std::nullopt, std::nullopt, std::nullopt, true},
  };
  EXPECT_EQ(*models, expected);
  EXPECT_EQ(server.requests("GET", "/gemini/v1/models")[0].header("Authorization"), "Bearer key-gemini");

  struct Bad {
    const char* name;
    nlohmann::json body;
  };
  // One entry of the wrong type fails the whole list instead of being skipped. A price given as a
  // JSON number counts as wrong, although null and unreadable text are accepted above.
  const std::vector<Bad> bad = {
      {"price not a text", J(R"({"data":[{"id":"x","pricing":{"prompt":0.1}}]})")},
      {"context length negative", J(R"({"data":[{"id":"x","context_length":-1}]})")},
      {"no data", J("{}")},
  };
  for (const auto& row : bad) {
    server.on("GET", "/gemini/v1/models", FakeReply::json(row.body));
    const auto got = provider("gemini")->list_models();
    ASSERT_FALSE(got) << row.name;
    EXPECT_TRUE(got.error().text.starts_with("unreadable model list: ")) << row.name;
  }
}

// A model list or a whole answer without end stops at its kind's cap: the error names the cap, not the
// request's time limit.
TEST_F(OpenAiCompat, AnswersWithoutEndStopAtTheirCap) {
  // Spaces are valid before a JSON value, so the content alone gives a parser no reason to stop
  // early. 256 pieces of 64 KiB make exactly 16777216 bytes, and the next one goes over the cap.
  const std::string piece(64 * 1024, ' ');
  server.on("GET", "/gemini/v1/models", FakeReply::endless(piece));
  server.on("POST", "/gemini/v1/chat/completions", FakeReply::endless(piece));
  const auto models = provider("gemini")->list_models();
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().text, "unreadable response: the answer is larger than 16777216 bytes");
  // 16 MiB through the sanitizers on a busy machine can take longer than the usual five seconds.
  auto long_wait = request();
  // If the time limit ran out first, the error would be a timeout and the cap would go untested.
  long_wait.timeout_ms = 120'000;
  const auto answer = provider("gemini")->complete(long_wait);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "unreadable response: the answer is larger than 16777216 bytes");
}

// The whole text has to be a finite number: "0.1x" and "nan" give nothing, while "1e-6" is
// accepted. "0" gives a price of 0.0, which is different from no price. Rounding makes the exact
// comparison possible: 0.12345678 becomes 0.123457.
TEST(PerMillion, RoundsToSixPlaces) {
  struct Row {
    const char* text;
    std::optional<double> price;
  };
  const std::vector<Row> rows = {
      {"0.0000015", 1.5}, {"0.00000012345678", 0.123457}, {"free", std::nullopt}, {"", std::nullopt},
      {"0", 0.0},         {"1e-6", 1.0},                  {"nan", std::nullopt},  {"0.1x", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(openai::per_million(row.text), row.price) << row.text;
}

}  // namespace
}  // namespace vorbellix::llm
