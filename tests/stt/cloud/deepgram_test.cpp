/*
 * Runs the Deepgram engine against a fake HTTP service and pins both sides of the exchange: the
 * query, headers and WAV body it sends, and the transcript or error it makes of a reply. The tests
 * with tables install a canned reply, transcribe a generated clip and compare the result with the
 * row. The key has to be in the in-memory store before a call that is meant to reach the service,
 * because the engine looks it up through the fixture's `keys`. The remaining tests cover refusals
 * that happen before any traffic, and the fixed identity and capabilities.
 */
#include "stt/cloud/deepgram.hpp"

#include <gtest/gtest.h>

#include "stt/cloud/cloud_fixture.hpp"

namespace vorbellix::stt::cloud {
namespace {

using vorbellix::testing::FakeReply;
using Json = nlohmann::json;

class Deepgram : public testing::CloudEngineTest {
 protected:
  // The engine is given the full endpoint address, path included, so the fake has to be set up for
  // exactly this path.
  DeepgramEngine engine() { return DeepgramEngine(keys, server.url("/v1/listen")); }
  // Builds the smallest reply the engine accepts: results, one channel, one alternative. Passing
  // nullopt leaves the field out altogether instead of writing null, which is how the rows without
  // a confidence or a detected language are made.
  static Json answer(const std::string& transcript, std::optional<double> confidence = 0.93,
                     std::optional<std::string> detected = std::nullopt) {
    // The double braces make an object with one member; the lists below go through Json::array so
    // that a single element still becomes an array.
    Json alt = {{"transcript", transcript}};
    if (confidence) alt["confidence"] = *confidence;
    Json channel = {{"alternatives", Json::array({alt})}};
    if (detected) channel["detected_language"] = *detected;
    return {{"results", {{"channels", Json::array({channel})}}}};
  }
};

TEST_F(Deepgram, RequestQueryHeadersAndBody) {
  struct Row {
    const char* name;
    std::optional<std::string> language;
    std::vector<std::string> vocabulary;
    std::string query;
  };
  // The whole query string is compared, so the order of the parameters counts as well as their
  // values. Without a language the engine asks for detection; with one it sends that instead, not
  // both. Encoding is the form kind: a space becomes +, & becomes %26, = becomes %3D and / becomes
  // %2F.
  const std::vector<Row> rows = {
      {"no language asks for detection", std::nullopt, {}, "model=nova-3&smart_format=true&detect_language=true"},
      {"a language is passed", "fr", {}, "model=nova-3&smart_format=true&language=fr"},
      {"key terms follow in order, form-encoded", "en", {"Vorbellix", "New York", "a&b=c"},
       "model=nova-3&smart_format=true&language=en&keyterm=Vorbellix&keyterm=New+York&keyterm=a%26b%3Dc"},
      {"a language that needs encoding", "pt BR/x", {}, "model=nova-3&smart_format=true&language=pt+BR%2Fx"},
  };
  store_key("deepgram", "dg-key");
  server.on("POST", "/v1/listen", FakeReply::json(answer("hi")));
  for (const auto& row : rows) {
    TranscribeOptions opts;
    opts.language = row.language;
    opts.vocabulary = row.vocabulary;
    // The prompt has no counterpart in any expected query, so a prompt that leaked into the
    // request would fail the comparison.
    opts.prompt = "en";
    auto t = engine().transcribe(clip(800), opts);
    ASSERT_TRUE(t) << row.name << ": " << t.error().message();
    const auto seen = server.requests("POST", "/v1/listen");
    ASSERT_FALSE(seen.empty());
    // One server handles all the rows, so the newest request is the one that belongs to this row.
    const auto& r = seen.back();
    EXPECT_EQ(r.query, row.query) << row.name;
    EXPECT_EQ(r.header("Authorization"), "Token dg-key") << row.name;
    EXPECT_EQ(r.header("Content-Type"), "audio/wav") << row.name;
    // 800 samples of 16 bits take 1600 bytes, after a WAV header of 44.
    EXPECT_EQ(r.body.size(), 44u + 1600) << row.name;
    EXPECT_EQ(r.body.substr(0, 4), "RIFF") << row.name;
  }
}

TEST_F(Deepgram, Answers) {
  struct Row {
    const char* name;
    FakeReply reply;
    std::optional<std::string> requested;
    std::string outcome;  // the text, or the error's display text (prefix)
    std::optional<float> confidence;
    std::optional<std::string> language;
  };
  // Both channels carry a transcript, so the row using this reply shows that the second is ignored
  // rather than joined on. The confidences expected in this table, 0.25, 0.5 and 1, are exact in
  // binary, which lets float and double be compared for equality.
  Json two_channels = answer(" first ", 0.5, "en-US");
  two_channels["results"]["channels"].push_back(answer("second")["results"]["channels"][0]);
  // A detected language is cut to its base code, en-US to en; one that is not recognised gives way
  // to the requested language, or to none. Structural gaps have their own messages, while parser
  // failures are matched only up to the fixed words before the parser's detail. For a 429 the wait
  // stays at 1000 ms although the header says 30 seconds.
  const std::vector<Row> rows = {
      {"text trimmed with confidence", FakeReply::json(answer("  hi  ", 0.25)), std::nullopt, "hi", 0.25f,
       std::nullopt},
      {"no confidence", FakeReply::json(answer("hi", std::nullopt)), std::nullopt, "hi", std::nullopt, std::nullopt},
      {"first channel of two, en-US gives en", FakeReply::json(two_channels), std::nullopt, "first", 0.5f, "en"},
      {"unknown detected language falls back to the request", FakeReply::json(answer("hi", 1, "zz-top")), "fr", "hi",
       1.0f, "fr"},
      {"unknown detected language and none requested", FakeReply::json(answer("hi", 1, "zz-top")), std::nullopt,
       "hi", 1.0f, std::nullopt},
      {"no channels", FakeReply::json({{"results", {{"channels", Json::array()}}}}), std::nullopt,
       "provider error: Deepgram returned no channels", std::nullopt, std::nullopt},
      {"no alternatives",
       FakeReply::json({{"results", {{"channels", Json::array({{{"alternatives", Json::array()}}})}}}}),
       std::nullopt, "provider error: Deepgram returned no transcript", std::nullopt, std::nullopt},
      {"no results", FakeReply::json({{"metadata", {}}}), std::nullopt,
       "provider error: unreadable response: missing field `results`", std::nullopt, std::nullopt},
      {"confidence of the wrong type", FakeReply::json(Json::parse(R"({"results":{"channels":[{"alternatives":[{"transcript":"a","confidence":"high"}]}]}})")),
       std::nullopt, "provider error: unreadable response: ", std::nullopt, std::nullopt},
      {"not json", FakeReply::text("oops"), std::nullopt, "provider error: unreadable response: ", std::nullopt,
       std::nullopt},
      {"400", FakeReply::text("bad", 400), std::nullopt, "provider error: Deepgram returned HTTP 400", std::nullopt,
       std::nullopt},
      {"413", FakeReply::text("big", 413), std::nullopt, "provider error: Deepgram returned HTTP 413", std::nullopt,
       std::nullopt},
      {"401", FakeReply::text("", 401), std::nullopt, "authentication rejected by Deepgram", std::nullopt,
       std::nullopt},
      {"403", FakeReply::text("", 403), std::nullopt, "authentication rejected by Deepgram", std::nullopt,
       std::nullopt},
      {"429 ignores retry-after", FakeReply::text("", 429).header("Retry-After", "30"), std::nullopt,
       "rate limited by Deepgram, retry after 1000ms", std::nullopt, std::nullopt},
  };
  store_key("deepgram", "k");
  for (const auto& row : rows) {
    // Replaces the reply of the previous row on the same route.
    server.on("POST", "/v1/listen", row.reply);
    TranscribeOptions opts;
    opts.language = row.requested;
    auto t = engine().transcribe(clip(), opts);
    // A row expecting text also fails here if the call goes wrong, since its text is not the start
    // of any error message.
    if (!t) {
      EXPECT_TRUE(t.error().message().starts_with(row.outcome)) << row.name << ": " << t.error().message();
      continue;
    }
    EXPECT_EQ(t->text, row.outcome) << row.name;
    EXPECT_EQ(t->confidence, row.confidence) << row.name;
    EXPECT_EQ(t->language, row.language) << row.name;
    EXPECT_EQ(t->provider, "cloud.deepgram");
    EXPECT_EQ(t->model, "nova-3");
  }
}

TEST_F(Deepgram, TranslationKeysAndCheck) {
  auto dg = engine();
  TranscribeOptions translate;
  translate.translate = true;
  // No key is stored yet, so getting this message rather than the missing-key one shows that
  // translation is refused before the key is looked up.
  EXPECT_EQ(dg.transcribe(clip(), translate).error().message(),
            "provider error: Deepgram cannot translate to English — Whisper can, and is the provider to switch to");
  EXPECT_EQ(dg.transcribe(clip(), {}).error(), SttError::missing_key("Deepgram"));
  EXPECT_EQ(dg.check().error(), SttError::missing_key("Deepgram"));
  // An empty key that is present in the store counts as missing for the check.
  store_key("deepgram", "");
  EXPECT_EQ(dg.check().error(), SttError::missing_key("Deepgram"));
  // The same engine object now passes its check, so the key is read at each call and not kept from
  // construction.
  store_key("deepgram", "k");
  // The check sends nothing, so it passes with the service gone.
  server.stop();
  EXPECT_TRUE(dg.check());
  // Covers the earlier refusals too: neither the translation nor the calls without a key reached
  // the server.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(dg.transcribe(clip(), {}).error().kind, SttError::Kind::Network);
  EXPECT_EQ(SttError::rate_limited("Deepgram", 1000).message(), "rate limited by Deepgram, retry after 1000ms");
}

TEST_F(Deepgram, IdentityAndCapabilities) {
  auto dg = engine();
  EXPECT_EQ(dg.id(), "cloud.deepgram");
  EXPECT_EQ(dg.name(), "Deepgram");
  const auto c = dg.capabilities();
  // Terms are joined, so one wrong flag fails the line without saying which.
  EXPECT_TRUE(c.accepts_language && c.accepts_vocabulary && c.reports_confidence && c.requires_api_key);
  EXPECT_FALSE(c.supports_translation || c.runs_locally || c.max_audio_seconds);
}

}  // namespace
}  // namespace vorbellix::stt::cloud
