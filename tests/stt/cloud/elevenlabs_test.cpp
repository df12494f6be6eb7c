/*
 * Runs the ElevenLabs engine against a fake HTTP service and checks the multipart form it uploads
 * and how it reads the reply. Tables drive the request and answer tests: each row sets what is
 * asked or answered, a clip is transcribed, and the recorded form or the result is compared.
 * Vocabulary gets special attention, since this engine cannot pass it on and has to hand the terms
 * back to the caller. Refusals that need no traffic are checked against a server that must stay
 * unvisited.
 */
#include "stt/cloud/elevenlabs.hpp"

#include <gtest/gtest.h>

#include "stt/cloud/cloud_fixture.hpp"

namespace vorbellix::stt::cloud {
namespace {

using vorbellix::testing::FakeReply;
using Json = nlohmann::json;

class ElevenLabs : public testing::CloudEngineTest {
 protected:
  ElevenLabsEngine engine() { return ElevenLabsEngine(keys, server.url("/v1/speech-to-text")); }
};

TEST_F(ElevenLabs, RequestForm) {
  struct Row {
    const char* name;
    std::optional<std::string> language;
    std::vector<std::string> parts;
  };
  // The part names are compared as an ordered list, so an extra part, such as one for the
  // vocabulary, would fail as surely as a missing one. The language part exists only when a
  // language is requested.
  const std::vector<Row> rows = {
      {"three parts without a language", std::nullopt, {"model_id", "tag_audio_events", "file"}},
      {"language_code last", "de", {"model_id", "tag_audio_events", "file", "language_code"}},
  };
  store_key("elevenlabs", "xi");
  server.on("POST", "/v1/speech-to-text", FakeReply::json({{"text", "hallo"}}));
  for (const auto& row : rows) {
    TranscribeOptions opts;
    opts.language = row.language;
    opts.vocabulary = {"Vorbellix", "Figma"};
    auto t = engine().transcribe(clip(), opts);
    ASSERT_TRUE(t) << row.name << ": " << t.error().message();
    // The terms come back in the order given, which lets a caller see that they had no influence
    // on the transcript.
    EXPECT_EQ(t->unhinted_terms, (std::vector<std::string>{"Vorbellix", "Figma"})) << row.name;
    // Held as a copy, so the record does not depend on the list it was taken from; the last entry
    // is the one for this row.
    const auto r = server.requests("POST", "/v1/speech-to-text").back();
    std::vector<std::string> names;
    for (const auto& p : r.parts) names.push_back(p.name);
    EXPECT_EQ(names, row.parts) << row.name;
    EXPECT_EQ(r.part("model_id")->content, "scribe_v2");
    EXPECT_EQ(r.part("tag_audio_events")->content, "false");
    EXPECT_EQ(r.part("file")->filename, "audio.wav");
    EXPECT_EQ(r.part("file")->content_type, "audio/wav");
    if (row.language) {
      EXPECT_EQ(r.part("language_code")->content, *row.language);
    }
    EXPECT_EQ(r.header("xi-api-key"), "xi");
    // The key travels in its own header and must not be repeated in the usual one.
    EXPECT_FALSE(r.header("Authorization"));
  }
}

TEST_F(ElevenLabs, Answers) {
  struct Row {
    const char* name;
    FakeReply reply;
    std::optional<std::string> requested;
    std::string outcome;
    std::optional<std::string> language;
  };
  // The service answers with three-letter codes and the result uses two-letter ones: eng becomes
  // en. An unrecognised code falls back to the requested language, a null one with no request
  // leaves the language unset. A 422 is reported with its plain HTTP status, and a 429 gives 1000
  // ms even though the header says 60 seconds.
  const std::vector<Row> rows = {
      {"eng gives en", FakeReply::json({{"text", " hi "}, {"language_code", "eng"}}), std::nullopt, "hi", "en"},
      {"deu gives de", FakeReply::json({{"text", "hallo"}, {"language_code", "deu"}}), std::nullopt, "hallo", "de"},
      {"unknown code falls back", FakeReply::json({{"text", "x"}, {"language_code", "qqq"}}), "it", "x", "it"},
      {"null code", FakeReply::json({{"text", "x"}, {"language_code", nullptr}}), std::nullopt, "x", std::nullopt},
      {"missing text", FakeReply::json({{"language_code", "eng"}}), std::nullopt,
       "provider error: unreadable response: missing field `text`", std::nullopt},
      {"422", FakeReply::text("", 422), std::nullopt, "provider error: ElevenLabs returned HTTP 422", std::nullopt},
      {"429 whatever its headers", FakeReply::text("", 429).header("Retry-After", "60"), std::nullopt,
       "rate limited by ElevenLabs, retry after 1000ms", std::nullopt},
      {"401", FakeReply::text("", 401), std::nullopt, "authentication rejected by ElevenLabs", std::nullopt},
  };
  store_key("elevenlabs", "k");
  for (const auto& row : rows) {
    server.on("POST", "/v1/speech-to-text", row.reply);
    TranscribeOptions opts;
    opts.language = row.requested;
    auto t = engine().transcribe(clip(), opts);
    if (!t) {
      // Only the beginning is compared; for rows expecting text, an error cannot match and so
      // fails too.
      EXPECT_TRUE(t.error().message().starts_with(row.outcome)) << row.name << ": " << t.error().message();
      continue;
    }
    EXPECT_EQ(t->text, row.outcome) << row.name;
    EXPECT_EQ(t->language, row.language) << row.name;
    EXPECT_EQ(t->model, "scribe_v2");
    EXPECT_EQ(t->provider, "cloud.elevenlabs");
  }
}

TEST_F(ElevenLabs, TranslationKeysAndCheck) {
  auto el = engine();
  TranscribeOptions translate;
  translate.translate = true;
  // Expected with no key stored, so the translation refusal has to come before the key lookup.
  EXPECT_EQ(el.transcribe(clip(), translate).error().message(),
            "provider error: ElevenLabs cannot translate to English — Whisper can, and is the provider to switch to");
  EXPECT_EQ(el.transcribe(clip(), {}).error(), SttError::missing_key("ElevenLabs"));
  // Storing an empty key leaves the check's answer the same as storing none.
  store_key("elevenlabs", "");
  EXPECT_EQ(el.check().error(), SttError::missing_key("ElevenLabs"));
  store_key("elevenlabs", "k");
  EXPECT_TRUE(el.check());
  // The server is still running here, so an empty record means that neither the passing check nor
  // the refused calls sent anything.
  EXPECT_TRUE(server.requests().empty());
  const auto c = el.capabilities();
  EXPECT_TRUE(c.accepts_language && c.requires_api_key);
  // No vocabulary support agrees with the unhinted terms returned in the form test.
  EXPECT_FALSE(c.accepts_vocabulary || c.supports_translation || c.reports_confidence || c.runs_locally);
}

}  // namespace
}  // namespace vorbellix::stt::cloud
