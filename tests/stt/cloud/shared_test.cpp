/*
 * Runs the cloud speech engines against a FakeServer and checks the rules they share: how a
 * reported language becomes a code, which root address requests go to, and when an answer is given
 * up. The engine tests take the same path: store a key, point an engine at the server, transcribe
 * the fixture's clip, then compare the text or the exact error. The key has to be stored before
 * the transcription, and the address has to be known before the engine is built.
 */
#include "stt/internal/cloud/shared.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "stt/cloud/cloud_fixture.hpp"
#include "stt/cloud/deepgram.hpp"
#include "stt/cloud/elevenlabs.hpp"
#include "stt/cloud/openai.hpp"

namespace vorbellix::stt::cloud {
namespace {

using namespace std::chrono_literals;
using vorbellix::testing::FakeReply;

// An unknown or blank report gives no code instead of an error. Only the part before the first
// hyphen or underscore counts, so "zh-Hant-TW" gives "zh", while "xx-en" gives nothing although a
// known code follows.
TEST(NormalizeLanguage, NamesAndCodes) {
  struct Row {
    std::optional<std::string> reported;
    std::optional<std::string> code;
  };
  // Old and variant codes are folded to one spelling: "iw" to "he", "nb" to "no" and "fil" to
  // "tl". Note that "jv" becomes "jw" here, the reverse of what langid_label does for the local
  // classifier.
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},       {"   ", std::nullopt},  {"English", "en"},
      {"en-US", "en"},              {"en_US", "en"},          {"eng", "en"},          {"deu", "de"},
      {"mandarin", "zh"},           {"iw", "he"},             {"jv", "jw"},           {"klingon", std::nullopt},
      {" German ", "de"},           {"MĀORI", "mi"},          {"haitian creole", "ht"}, {"fil", "tl"},
      {"yue", "yue"},               {"zh-Hant-TW", "zh"},     {"no", "no"},           {"nb", "no"},
      {"sr-Latn", "sr"},            {"xx-en", std::nullopt},  {"EN", "en"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(normalize_language(row.reported), row.code) << (row.reported ? *row.reported : "<none>");
}

TEST(ReportedOrRequested, FallsBackUnchanged) {
  EXPECT_EQ(reported_or_requested("english", "de-CH"), "en");
  // The requested language comes back as it was given, region included: "de-CH" is not cut to
  // "de", although a recognised report is reduced to its code.
  EXPECT_EQ(reported_or_requested("qq", "de-CH"), "de-CH");
  EXPECT_EQ(reported_or_requested(std::nullopt, std::nullopt), std::nullopt);
}

// A stand-in for a provider, or another https host of the provider's, named by the provider's own
// variable: the engine's requests go under that root; an address that would send the key in the
// clear to another machine is refused and the built-in address stays.
class CloudServiceRoots : public testing::CloudEngineTest {
 protected:
  // Environment variables belong to the whole process, so one left set would redirect the engines
  // of later tests. This also runs after a fatal assertion has ended a test early.
  void TearDown() override {
    for (const char* name : {"VX_OPENAI_BASE", "VX_GROQ_BASE", "VX_DEEPGRAM_BASE", "VX_ELEVENLABS_BASE"})
      ::unsetenv(name);
  }
};

TEST_F(CloudServiceRoots, WhatTheVariableMayName) {
  struct Row {
    const char* value;
    std::string address;
  };
  // One trailing slash is dropped before "/v1" is added, so the second slash does not double, and
  // a path in the value is kept. Plain http passes for the loopback address but not for another
  // host, and a value without a scheme falls back to the built-in address.
  const Row rows[] = {
      {nullptr, std::string(kOpenAiBase)},
      {"  ", std::string(kOpenAiBase)},
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123/v1"},
      {"https://speech.example.com/openai", "https://speech.example.com/openai/v1"},
      {"http://speech.example.com", std::string(kOpenAiBase)},
      {"api.openai.com", std::string(kOpenAiBase)},
  };
  for (const auto& row : rows) {
    // A null value stands for an unset variable, which setenv cannot express. The last argument,
    // 1, lets each row overwrite the value left by the row before.
    if (row.value) ::setenv("VX_OPENAI_BASE", row.value, 1);
    else ::unsetenv("VX_OPENAI_BASE");
    // The configuration is built anew for each row, so the variable has to be read on every call;
    // a value cached from the first row would fail the later ones.
    EXPECT_EQ(openai_config().base_url, row.address) << (row.value ? row.value : "(unset)");
  }
}

TEST_F(CloudServiceRoots, EachEngineSendsUnderItsOwnVariable) {
  struct Engine {
    const char* variable;
    const char* bare_id;
    const char* path;
    nlohmann::json answer;
    // A factory and not a finished engine, because the table is filled before the loop sets the
    // variable and openai_config() reads it when called.
    std::function<std::unique_ptr<SttEngine>()> make;
  };
  // The braces decide the JSON shape: a list of name and value pairs becomes an object, and one
  // more pair of braces around it an array. The text therefore sits at
  // results.channels[0].alternatives[0].transcript.
  const nlohmann::json deepgram = {
      {"results", {{"channels", {{{"alternatives", {{{"transcript", "hello"}, {"confidence", 0.9}}}}}}}}}};
  const Engine engines[] = {
      {"VX_OPENAI_BASE", "openai", "/v1/audio/transcriptions", {{"text", "hello"}},
       [&] { return std::make_unique<OpenAiCompatEngine>(keys, openai_config()); }},
      {"VX_GROQ_BASE", "groq", "/openai/v1/audio/transcriptions", {{"text", "hello"}},
       [&] { return std::make_unique<OpenAiCompatEngine>(keys, groq_config()); }},
      {"VX_DEEPGRAM_BASE", "deepgram", "/v1/listen", deepgram, [&] { return std::make_unique<DeepgramEngine>(keys); }},
      {"VX_ELEVENLABS_BASE", "elevenlabs", "/v1/speech-to-text", {{"text", "hello"}},
       [&] { return std::make_unique<ElevenLabsEngine>(keys); }},
  };
  for (const auto& e : engines) {
    store_key(e.bare_id, "key");
    // A new server for each engine keeps the request count below to this engine's own requests.
    vorbellix::testing::FakeServer provider;
    provider.on("POST", e.path, FakeReply::json(e.answer));
    ::setenv(e.variable, (provider.url() + "/").c_str(), 1);
    // The variable is unset straight after the call, before an assertion can leave the loop.
    auto t = e.make()->transcribe(clip(), {});
    ::unsetenv(e.variable);
    ASSERT_TRUE(t) << e.variable << ": " << t.error().message();
    EXPECT_EQ(t->text, "hello") << e.variable;
    EXPECT_EQ(provider.requests("POST", e.path).size(), 1u) << e.variable;
  }
}

// Every cloud engine bounds what a hostile service can do to a dictation: an endless answer stops
// at the transcript's cap, a silent one at the idle limit, and the dictation's cancel ends a wait.
class CloudBounds : public testing::CloudEngineTest {};

TEST_F(CloudBounds, HostileAnswersEndEveryEngine) {
  // The factories below capture this object by reference, so a change to it reaches the engines
  // made afterwards. The size is 262144 bytes, the number quoted in the expected message.
  net::AnswerLimits limits{256 * 1024, 400ms};
  struct Engine {
    const char* name;
    const char* bare_id;
    const char* path;
    std::function<std::unique_ptr<SttEngine>(const std::string& url)> make;
  };
  const Engine engines[] = {
      {"OpenAI", "openai", "/v1/audio/transcriptions",
       [&](const std::string& url) { return std::make_unique<OpenAiCompatEngine>(keys, openai_config(), url + "/v1", 10s, limits); }},
      {"Deepgram", "deepgram", "/v1/listen",
       [&](const std::string& url) { return std::make_unique<DeepgramEngine>(keys, url + "/v1/listen", limits); }},
      {"ElevenLabs", "elevenlabs", "/v1/speech-to-text",
       [&](const std::string& url) { return std::make_unique<ElevenLabsEngine>(keys, url + "/v1/speech-to-text", limits); }},
  };
  struct Hostile {
    const char* name;
    FakeReply reply;
    bool cancel;
    std::string message;
  };
  // The answer starts as valid JSON and then stops, so the idle limit has to cover gaps between
  // pieces as well as the wait for the first one.
  FakeReply stalled = FakeReply::stream({"{\"text\": \"he"}, 0ms);
  stalled.hold_open = 30s;
  // Blanks are legal before a JSON value, so the endless answer can fail only by its size: 16
  // blocks of 16384 bytes reach 262144, and whatever follows is too much.
  const Hostile hostiles[] = {
      {"endless answer", FakeReply::endless(std::string(16 * 1024, ' ')), false,
       "provider error: unreadable response: the answer is larger than 262144 bytes"},
      {"silent service", FakeReply::silent(), false, "network error: no data arrived for 400 ms"},
      {"answer that stalls", stalled, false, "network error: no data arrived for 400 ms"},
      {"cancelled while the service is silent", FakeReply::silent(), true, "network error: the request was cancelled"},
  };
  for (const auto& e : engines) {
    store_key(e.bare_id, "key");
    for (const auto& h : hostiles) {
      vorbellix::testing::FakeServer hostile;
      hostile.on("POST", e.path, h.reply);
      // The cancel must end the wait, not the idle limit: on a loaded machine the server may see the
      // request later than 400 ms after it was sent.
      limits.idle = h.cancel ? std::chrono::milliseconds(4s) : 400ms;
      // Built only after the idle limit is set, because the factory passes the limits on at this
      // moment.
      auto engine = e.make(hostile.url());
      // Atomic because the canceller thread writes it while the transcription reads it. It is
      // declared before the thread, whose destructor joins, so the flag outlives its writer.
      std::atomic<bool> cancelled = false;
      TranscribeOptions options;
      if (h.cancel) options.cancelled = [&] { return cancelled.load(); };
      std::jthread canceller([&] {
        if (!h.cancel) return;
        // Waiting for the request, then a little longer, places the cancel in the wait for the
        // answer and not before anything was sent.
        hostile.wait_for_requests(1, 5s);
        std::this_thread::sleep_for(100ms);
        cancelled = true;
      });
      const auto start = std::chrono::steady_clock::now();
      auto t = engine->transcribe(clip(), options);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(t) << e.name << ", " << h.name;
      EXPECT_EQ(t.error().message(), h.message) << e.name << ", " << h.name;
      // A cancel that was ignored would still end at the 4 s idle limit, inside these 5 s, so the
      // message above is what tells the two apart.
      EXPECT_LT(took, 5s) << e.name << ", " << h.name;
    }
  }
}

}  // namespace
}  // namespace vorbellix::stt::cloud
