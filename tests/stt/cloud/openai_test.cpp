/*
 * Tests the engine shared by OpenAI and Groq, which differ in their configuration and base
 * address, against fake HTTP services. Most tests store a key, install a reply, call transcribe or
 * check, and compare the recorded request and the result or error. The helpers for status codes,
 * the Retry-After value and the service address are also called directly, so their edge cases need
 * no server. Tests whose rows count requests start a fresh server for each row, because the
 * fixture's own server gathers requests for the whole test.
 */
#include "stt/cloud/openai.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "stt/cloud/cloud_fixture.hpp"
#include "stt/internal/cloud/shared.hpp"

namespace vorbellix::stt::cloud {
namespace {

using vorbellix::testing::FakeReply;
using vorbellix::testing::RecordedRequest;

class OpenAiEngine : public testing::CloudEngineTest {
 protected:
  // The engine gets a base address and adds the route itself, such as /audio/transcriptions or
  // /models. Groq's base has an extra leading segment, so replies for it must be installed under
  // /openai/v1.
  OpenAiCompatEngine groq() { return OpenAiCompatEngine(keys, groq_config(), server.url("/openai/v1")); }
  OpenAiCompatEngine openai() { return OpenAiCompatEngine(keys, openai_config(), server.url("/v1")); }
  // Counts uploads to the OpenAI transcription route alone; the GET requests made by check do not
  // show up here.
  std::vector<RecordedRequest> posts() { return server.requests("POST", "/v1/audio/transcriptions"); }
};

TEST_F(OpenAiEngine, RequestFormPartsInOrder) {
  store_key("openai", "sk-test");
  server.on("POST", "/v1/audio/transcriptions", FakeReply::json({{"text", "  hello there \n"}, {"language", "english"}}));
  TranscribeOptions opts;
  opts.language = "en";
  // The vocabulary, joined with a comma and a space, becomes the prompt part. The prompt and
  // temperature options set below must not show up in the form: the prompt would replace the
  // joined terms and the temperature would add a sixth part.
  opts.vocabulary = {"Vorbellix", "GitHub"};
  opts.prompt = "en";
  opts.temperature = 0.7f;
  auto engine = openai();
  auto t = engine.transcribe(clip(1600), opts);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->text, "hello there");
  // The service names the language in full, english, and the result carries the code.
  EXPECT_EQ(t->language, "en");
  EXPECT_EQ(t->provider, "cloud.openai");
  EXPECT_EQ(t->model, "gpt-4o-transcribe");
  EXPECT_TRUE(t->unhinted_terms.empty());
  EXPECT_FALSE(t->confidence);

  auto seen = posts();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
  // An exact count, needed because the loop below looks at the first five names only; it also
  // makes the indexing safe to run.
  ASSERT_EQ(r.parts.size(), 5u);
  const std::vector<std::string> names{"model", "response_format", "file", "language", "prompt"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(r.parts[i].name, names[i]);
  EXPECT_EQ(r.parts[0].content, "gpt-4o-transcribe");
  EXPECT_EQ(r.parts[1].content, "json");
  EXPECT_EQ(r.parts[2].filename, "audio.wav");
  EXPECT_EQ(r.parts[2].content_type, "audio/wav");
  // 1600 samples of two bytes plus the 44-byte header give 3244 bytes.
  EXPECT_EQ(r.parts[2].content.size(), 44u + 2 * 1600);
  EXPECT_EQ(r.parts[2].content.substr(0, 4), "RIFF");
  EXPECT_EQ(r.parts[3].content, "en");
  EXPECT_EQ(r.parts[4].content, "Vorbellix, GitHub");
}

TEST_F(OpenAiEngine, OptionalPartsAndAnswerFormat) {
  struct Row {
    const char* name;
    OpenAiCompatConfig config;
    std::optional<std::string> language;
    bool translate;
    std::vector<std::string> vocabulary;
    const char* path;
    std::vector<std::string> parts;
    const char* format;
  };
  auto capital = openai_config();
  // Mixed case on purpose: the reply format is chosen by finding whisper in the model name,
  // whatever its case.
  capital.model = "Distil-WHISPER-v3";
  // An empty language is not the same as none: it still produces a part. Translation uses another
  // route and drops the language part, even though de is requested, but keeps the vocabulary as
  // prompt.
  const std::vector<Row> rows = {
      {"groq asks for verbose_json", groq_config(), std::nullopt, false, {}, "/v1/audio/transcriptions",
       {"model", "response_format", "file"}, "verbose_json"},
      {"a model named Whisper in capitals asks for verbose_json", capital, std::nullopt, false, {},
       "/v1/audio/transcriptions", {"model", "response_format", "file"}, "verbose_json"},
      {"an empty language is sent as an empty field", openai_config(), "", false, {}, "/v1/audio/transcriptions",
       {"model", "response_format", "file", "language"}, "json"},
      {"translation sends no language", openai_config(), "de", true, {"one"}, "/v1/audio/translations",
       {"model", "response_format", "file", "prompt"}, "json"},
  };
  // The rows mix both configurations, and each looks up its key under its own provider id.
  store_key("openai", "k");
  store_key("groq", "k");
  for (const auto& row : rows) {
    // A new server per row keeps the count below at exactly one and lets each row use its own
    // route.
    vorbellix::testing::FakeServer fresh;
    fresh.on("POST", row.path, FakeReply::json({{"text", "x"}, {"language", "german"}}));
    OpenAiCompatEngine engine(keys, row.config, fresh.url("/v1"));
    TranscribeOptions opts;
    opts.language = row.language;
    opts.translate = row.translate;
    opts.vocabulary = row.vocabulary;
    auto t = engine.transcribe(clip(), opts);
    ASSERT_TRUE(t) << row.name << ": " << t.error().message();
    auto seen = fresh.requests("POST", row.path);
    ASSERT_EQ(seen.size(), 1u) << row.name;
    std::vector<std::string> names;
    for (const auto& p : seen[0].parts) names.push_back(p.name);
    EXPECT_EQ(names, row.parts) << row.name;
    EXPECT_EQ(seen[0].part("response_format")->content, row.format) << row.name;
    // The reply says german in every row. A transcription takes that as de, whereas a translation
    // is English by definition and reports en regardless.
    EXPECT_EQ(t->language, row.translate ? "en" : "de") << row.name;
  }
}

TEST_F(OpenAiEngine, StatusTable) {
  struct Row {
    const char* name;
    std::uint16_t status;
    std::optional<std::uint64_t> retry;
    // Empty means the status counts as success and there is no error to report.
    std::optional<SttError> expected;
  };
  // Success is the 2xx range, tested at 200 and 299, so a 302 is an error and not followed up. The
  // wait arrives in seconds and is stored in milliseconds, 7 becoming 7000; without one it is
  // 1000.
  const std::vector<Row> rows = {
      {"200 succeeds", 200, std::nullopt, std::nullopt},
      {"299 succeeds", 299, std::nullopt, std::nullopt},
      {"400 refuses", 400, std::nullopt, SttError::provider("Groq refused the request")},
      {"422 refuses", 422, std::nullopt, SttError::provider("Groq refused the request")},
      {"401 unauthorized", 401, std::nullopt, SttError::unauthorized("Groq")},
      {"403 unauthorized", 403, std::nullopt, SttError::unauthorized("Groq")},
      {"413 too large", 413, std::nullopt, SttError::provider("Groq refused the upload as too large")},
      {"429 with a wait", 429, 7, SttError::rate_limited("Groq", 7000)},
      {"429 without a wait", 429, std::nullopt, SttError::rate_limited("Groq", 1000)},
      {"500 returned", 500, std::nullopt, SttError::provider("Groq returned HTTP 500")},
      {"302 returned", 302, std::nullopt, SttError::provider("Groq returned HTTP 302")},
  };
  for (const auto& row : rows) EXPECT_EQ(status_error("Groq", row.status, row.retry), row.expected) << row.name;
}

TEST_F(OpenAiEngine, RetryAfterValues) {
  struct Row {
    const char* name;
    std::optional<std::string_view> value;
    std::optional<std::uint64_t> seconds;
  };
  // Only a whole number of seconds is accepted, with an optional plus sign. Zero is a real value
  // and differs from nullopt, which makes the caller use its default. The non-ascii row has a
  // no-break space after the digit, which is not trimmed away, and the overflow row is far above
  // what 64 bits hold, so it is dropped rather than wrapped or capped.
  const std::vector<Row> rows = {
      {"absent", std::nullopt, std::nullopt},
      {"plain number", "7", 7},
      {"leading plus", "+7", 7},
      {"zero", "0", 0},
      {"http date", "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"fraction", "1.5", std::nullopt},
      {"empty", "", std::nullopt},
      {"lone plus", "+", std::nullopt},
      {"non-ascii", "7\xC2\xA0", std::nullopt},
      {"overflow", "99999999999999999999999", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(retry_after_seconds(row.value), row.seconds) << row.name;
}

TEST_F(OpenAiEngine, AnswersOfTheService) {
  struct Row {
    const char* name;
    FakeReply reply;
    std::string expected_error;
  };
  // These rows send the helper rules through a real exchange: a header of 7 gives 7000 ms, a date
  // cannot be read and gives 1000 ms. The repeated key is written as raw text because a JSON
  // object built in code holds one value per key.
  const std::vector<Row> rows = {
      {"429 with a header", FakeReply::text("slow down", 429).header("Retry-After", "7"),
       "rate limited by OpenAI, retry after 7000ms"},
      {"429 with a date", FakeReply::text("slow down", 429).header("retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"),
       "rate limited by OpenAI, retry after 1000ms"},
      {"413", FakeReply::text("big", 413), "provider error: OpenAI refused the upload as too large"},
      {"500 body is not shown", FakeReply::text("secret internals", 500), "provider error: OpenAI returned HTTP 500"},
      {"401", FakeReply::text("no", 401), "authentication rejected by OpenAI"},
      {"not json", FakeReply::text("<html>"), "provider error: unreadable response: "},
      {"json without text", FakeReply::json({{"language", "en"}}), "provider error: unreadable response: missing field `text`"},
      {"text of the wrong type", FakeReply::json({{"text", 5}}), "provider error: unreadable response: "},
      {"repeated text key", FakeReply::text(R"({"text":"a","text":"b"})"), "provider error: unreadable response: duplicate field `text`"},
  };
  store_key("openai", "k");
  for (const auto& row : rows) {
    server.on("POST", "/v1/audio/transcriptions", row.reply);
    // A default set of options is enough, since these outcomes depend on the reply alone.
    auto t = openai().transcribe(clip(), {});
    ASSERT_FALSE(t) << row.name;
    EXPECT_TRUE(t.error().message().starts_with(row.expected_error)) << row.name << ": " << t.error().message();
  }
}

TEST_F(OpenAiEngine, VerboseJsonFallback) {
  struct Row {
    const char* name;
    bool groq;
    std::vector<FakeReply> replies;
    std::size_t requests;
    std::vector<std::string> formats;
    std::string outcome;
  };
  // Only a refused verbose_json request, by 400 or 422, is tried again, once, with json. The row
  // with a second 400 lists a single reply but expects two requests, so it relies on the fake
  // giving its last reply again.
  const std::vector<Row> rows = {
      {"400 then json succeeds", true, {FakeReply::text("no", 400), FakeReply::json({{"text", "ok"}})}, 2,
       {"verbose_json", "json"}, "ok"},
      {"422 behaves like 400", true, {FakeReply::text("no", 422), FakeReply::json({{"text", "ok"}})}, 2,
       {"verbose_json", "json"}, "ok"},
      {"a second 400 is final", true, {FakeReply::text("no", 400)}, 2, {"verbose_json", "json"},
       "provider error: Groq refused the request"},
      {"a 500 is not repeated", true, {FakeReply::text("no", 500)}, 1, {"verbose_json"},
       "provider error: Groq returned HTTP 500"},
      {"a json request is not repeated", false, {FakeReply::text("no", 400)}, 1, {"json"},
       "provider error: OpenAI refused the request"},
  };
  store_key("openai", "k");
  store_key("groq", "k");
  for (const auto& row : rows) {
    vorbellix::testing::FakeServer fresh;
    const char* path = row.groq ? "/openai/v1/audio/transcriptions" : "/v1/audio/transcriptions";
    fresh.on("POST", path, row.replies);
    OpenAiCompatEngine engine(keys, row.groq ? groq_config() : openai_config(), fresh.url(row.groq ? "/openai/v1" : "/v1"));
    // Has to exist before the call, or the line logged during the fallback would be missed.
    core::log::Capture logs;
    auto t = engine.transcribe(clip(), {});
    auto seen = fresh.requests("POST", path);
    ASSERT_EQ(seen.size(), row.requests) << row.name;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].part("response_format")->content, row.formats[i]) << row.name;
      // The second attempt must upload the same audio bytes; only the requested format changes.
      EXPECT_EQ(seen[i].part("file")->content, seen[0].part("file")->content) << row.name;
    }
    EXPECT_EQ(t ? t->text : t.error().message(), row.outcome) << row.name;
    const auto lines = logs.of("vorbellix_lib::stt::cloud::openai");
    // One line per fallback: two requests give one, a single request gives none.
    EXPECT_EQ(lines.size(), row.requests - 1) << row.name;
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].message, "Groq has no verbose_json; asking for json");
    }
  }
}

TEST_F(OpenAiEngine, UploadGuard) {
  store_key("openai", "k");
  server.on("POST", "/v1/audio/transcriptions", FakeReply::json({{"text", "ok"}}));
  // With the 25 MiB limit, 13,107,179 samples make a WAV of one sample too many: refused before
  // anything is encoded or sent, at 819.198 s against a limit of 819 s.
  auto over = openai().transcribe(clip(13'107'179), {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, SttError::Kind::AudioTooLong);
  // 25 MiB is 26,214,400 bytes; less the 44-byte header that leaves room for 13,107,178 samples,
  // or 819.198 s at 16 kHz. The limit is rounded down to 819 and the clip's length up to 820, so
  // the message does not claim that a number exceeds itself.
  EXPECT_EQ(over.error().limit, 819u);
  EXPECT_EQ(over.error().message(), "audio too long: 820s exceeds provider limit 819s");
  EXPECT_TRUE(posts().empty());
  // A WAV of exactly the limit is sent (a small limit keeps the upload small).
  auto small = openai_config();
  // Room for exactly 1600 samples, 3244 bytes. The clip of 1601 needs 3246 and is refused.
  small.max_upload_bytes = 44 + 2 * 1600;
  OpenAiCompatEngine edge(keys, small, server.url("/v1"));
  EXPECT_TRUE(edge.transcribe(clip(1600), {}));
  EXPECT_EQ(edge.transcribe(clip(1601), {}).error().kind, SttError::Kind::AudioTooLong);
  // Just the clip that fits was uploaded; both refused ones left no request.
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(OpenAiEngine, LanguageOfTheTranscript) {
  struct Row {
    const char* name;
    nlohmann::json answer;
    std::optional<std::string> requested;
    std::optional<std::string> expected;
  };
  // A language the service names and the engine knows comes first, reduced to its base code.
  // Otherwise the requested one is returned unchanged, so de-CH keeps its region. With neither,
  // the script of the text decides: kana mixed with han is ja, han alone zh, hangul ko. Han must
  // make up more than half, so two characters out of four are not enough, and Latin text gives no
  // language.
  const std::vector<Row> rows = {
      {"german", {{"text", "x"}, {"language", "german"}}, std::nullopt, "de"},
      {"en_US", {{"text", "x"}, {"language", "en_US"}}, std::nullopt, "en"},
      {"null language, requested region code", {{"text", "x"}, {"language", nullptr}}, "de-CH", "de-CH"},
      {"unknown name falls back to the request", {{"text", "x"}, {"language", "klingon"}}, "fr", "fr"},
      {"kana and han", {{"text", "こんにちは世界"}}, std::nullopt, "ja"},
      {"han only", {{"text", "你好世界"}}, std::nullopt, "zh"},
      {"hangul", {{"text", "안녕하세요"}}, std::nullopt, "ko"},
      {"latin", {{"text", "hello"}}, std::nullopt, std::nullopt},
      {"exactly half han", {{"text", "你好ab"}}, std::nullopt, std::nullopt},
  };
  store_key("openai", "k");
  for (const auto& row : rows) {
    server.on("POST", "/v1/audio/transcriptions", FakeReply::json(row.answer));
    TranscribeOptions opts;
    opts.language = row.requested;
    auto t = openai().transcribe(clip(), opts);
    ASSERT_TRUE(t) << row.name << ": " << t.error().message();
    EXPECT_EQ(t->language, row.expected) << row.name;
  }
}

TEST_F(OpenAiEngine, KeysAndCheck) {
  // One engine is used for the whole test, and the steps build on each other: no key, then an
  // empty one, then a real one. Reordering them would break the request counts.
  auto engine = openai();
  // No key: nothing is sent.
  auto none = engine.transcribe(clip(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), SttError::missing_key("OpenAI"));
  EXPECT_EQ(engine.check().error(), SttError::missing_key("OpenAI"));
  EXPECT_TRUE(server.requests().empty());

  // An empty key: check refuses without traffic; transcribe sends it and reports the refusal.
  store_key("openai", "");
  server.on("POST", "/v1/audio/transcriptions", FakeReply::text("bad key", 401));
  EXPECT_EQ(engine.check().error(), SttError::missing_key("OpenAI"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(engine.transcribe(clip(), {}).error(), SttError::unauthorized("OpenAI"));
  ASSERT_EQ(posts().size(), 1u);
  // The empty key goes out as it is ("Bearer " and nothing; the server trims the trailing space).
  EXPECT_EQ(posts()[0].header("Authorization"), "Bearer");

  // A key saved later is read at the next call.
  store_key("openai", "sk-new");
  server.on("GET", "/v1/models", FakeReply::json({{"data", nlohmann::json::array()}}));
  // Unlike the checks of the other two engines, this one asks the service, with a GET for the
  // model list. An empty list is good enough.
  EXPECT_TRUE(engine.check());
  auto gets = server.requests("GET", "/v1/models");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("Authorization"), "Bearer sk-new");

  server.on("GET", "/v1/models", FakeReply::text("", 429).header("Retry-After", "9"));
  // The check does not use the header: it reports 1000 ms although 9 seconds were sent, whereas
  // transcribe would honour the value.
  EXPECT_EQ(engine.check().error(), SttError::rate_limited("OpenAI", 1000));
  server.on("GET", "/v1/models", FakeReply::text("", 403));
  EXPECT_EQ(engine.check().error(), SttError::unauthorized("OpenAI"));
}

TEST_F(OpenAiEngine, CheckTimesOut) {
  store_key("openai", "k");
  server.on("GET", "/v1/models", FakeReply::json({}).after(std::chrono::milliseconds(2000)));
  // The last argument shortens the time check may wait to 100 ms, well under the 2000 ms the reply
  // is held back, so the test does not depend on fine timing.
  OpenAiCompatEngine engine(keys, openai_config(), server.url("/v1"), std::chrono::milliseconds(100));
  auto r = engine.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SttError::Kind::Network);
}

TEST_F(OpenAiEngine, TransportFailureIsNetwork) {
  store_key("openai", "k");
  // Taken while the server is up; the engine then points at a port where nothing answers.
  const auto url = server.url("/v1");
  server.stop();
  OpenAiCompatEngine engine(keys, openai_config(), url);
  auto t = engine.transcribe(clip(), {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, SttError::Kind::Network);
  // The text after the prefix comes from the transport and may vary, so only the prefix is fixed.
  EXPECT_TRUE(t.error().message().starts_with("network error: ")) << t.error().message();
}

TEST_F(OpenAiEngine, IdentityAndCapabilities) {
  auto engine = groq();
  EXPECT_EQ(engine.id(), "cloud.groq");
  EXPECT_EQ(engine.name(), "Groq");
  const auto c = engine.capabilities();
  // No length in seconds is declared; as the upload test shows, the bound on a clip comes from the
  // configured upload size.
  EXPECT_FALSE(c.max_audio_seconds);
  EXPECT_FALSE(c.runs_locally);
  EXPECT_TRUE(c.accepts_language && c.accepts_vocabulary && c.supports_translation && c.requires_api_key);
  EXPECT_FALSE(c.reports_confidence);
}

TEST_F(OpenAiEngine, KeyNeverLeavesForAnotherAddress) {
  // An address that is not loopback is refused: the engine keeps the built-in https address.
  EXPECT_EQ(service_address(kOpenAiBase, "http://example.invalid/v1"), kOpenAiBase);
  EXPECT_EQ(service_address(kOpenAiBase, "http://127.0.0.1:9/v1"), "http://127.0.0.1:9/v1");
  // The loopback address is just the beginning of a longer host name here, so comparing text
  // prefixes would wrongly accept it.
  EXPECT_EQ(service_address(kOpenAiBase, "http://127.0.0.1.evil.example/v1"), kOpenAiBase);
  // What stands before the @ is user information, and the host is what follows, so the name
  // localhost must not count.
  EXPECT_EQ(service_address(kOpenAiBase, "http://localhost@evil.example/v1"), kOpenAiBase);
  // The IPv6 loopback in brackets is accepted as well, and the address is returned unchanged,
  // without a path being added.
  EXPECT_EQ(service_address(kOpenAiBase, "http://[::1]:8080"), "http://[::1]:8080");
}

}  // namespace
}  // namespace vorbellix::stt::cloud
