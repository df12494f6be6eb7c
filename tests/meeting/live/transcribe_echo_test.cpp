/*
 * Checks how dictionary terms are taken back out of a line when the speech engine may have copied
 * them from its vocabulary instead of hearing them. A suspect line is decoded a second time
 * without the vocabulary, and terms missing from that second text are cut from the first. The
 * tests script the second answer on a ScriptedEngine and read its recorded calls to see whether it
 * was asked at all and with which options.
 */
#include "meeting/live/transcribe_echo.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "meeting/live/transcribe_fakes.hpp"

namespace vorbellix::meeting::testing {
namespace {

using namespace live;

TEST(DictionaryEcho, SuspectRule) {
  struct Row {
    std::size_t words, term_words;
    bool suspect;
  };
  // The rows fit two limits: in a line of four words a single term word is enough (4/1), while
  // longer lines need at least half (10/5 and 5/3 are suspect, 10/3 and 5/2 are not). Without a
  // term word nothing is suspect, and 0/0 must not count as half.
  const std::vector<Row> rows = {{10, 3, false}, {4, 1, true}, {10, 5, true}, {5, 2, false},
                                 {5, 3, true},   {0, 0, false}, {3, 0, false}};
  for (const Row& r : rows) EXPECT_EQ(live::suspect_of_echo(r.words, r.term_words), r.suspect) << r.words << "/" << r.term_words;
}

TEST(DictionaryEcho, SecondDecodeConfirmsOrRemovesTerms) {
  struct Row {
    std::string name;
    std::vector<std::string> terms;
    std::string first;
    std::optional<std::string> second;  // none: no second decode expected
    std::string kept;
  };
  const std::vector<std::string> dict = {"Kubernetes", "New York", "York", "Grafana"};
  // A term stays if the second text has it anywhere, even misspelt or joined, and that covers all
  // its places in the line: "Grafana or Grafana" keeps both for one "grafana". In the first row
  // the term words Kubernetes, Grafana, New and York are under half of the line, so no second
  // decode follows.
  const std::vector<Row> rows = {
      {"10 words with 3 term words: not suspect", dict,
       "we moved Kubernetes and Grafana to New York last week then rested", std::nullopt,
       "we moved Kubernetes and Grafana to New York last week then rested"},
      {"4 words with one term: suspect, term not heard", dict, "please check Grafana today", "please check the graph today",
       "please check today"},
      {"term heard as a similar word stays", dict, "please check Grafana today", "please check grafanna today",
       "please check Grafana today"},
      {"two-word term heard as one joined word stays", dict, "meet in New York", "meet in newyork",
       "meet in New York"},
      {"overlapping terms: new york matched once, york not again inside it", dict, "New York, York.",
       "new york", "New York, York."},
      {"a term matched twice and heard once: both stay", dict, "Grafana or Grafana", "grafana or something",
       "Grafana or Grafana"},
      {"second decode without words: empty result", dict, "Kubernetes Grafana", "...", ""},
      {"words between a term's words go with it", {"Acme Corp", "Grafana"}, "Acme - Corp rocks", "hello there rocks",
       "rocks"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The engine takes vocabulary but no language. The first flag makes the second decode
    // possible; the second does not strip the language from the options, as checked below.
    auto engine = std::make_shared<ScriptedEngine>(nullptr, caps(false, true));
    // For rows without a second text the queue stays empty, and the call count of 0 below proves
    // that the engine was left alone.
    if (row.second) engine->answers = {heard(*row.second)};
    stt::TranscribeOptions options;
    options.vocabulary = row.terms;
    options.language = "en";
    stt::AudioClip clip;
    clip.samples.assign(4800, 0.2f);
    EXPECT_EQ(live::drop_dictionary_echo(row.first, *engine, clip, options), row.kept);
    ASSERT_EQ(engine->calls.size(), row.second ? 1u : 0u);
    if (row.second) {
      EXPECT_TRUE(engine->calls[0].options.vocabulary.empty()) << "decoded again without the dictionary";
      EXPECT_EQ(engine->calls[0].options.language, "en") << "the hint stays";
      // All 4800 samples again: the second decode hears the same audio as the first.
      EXPECT_EQ(engine->calls[0].samples, 4800u);
    }
  }
}

TEST(DictionaryEcho, LogsAndFailures) {
  const std::vector<std::string> terms = {"Kubernetes", "Grafana"};
  stt::AudioClip clip;
  clip.samples.assign(1600, 0.0f);
  {
    core::log::Capture capture;
    auto engine = std::make_shared<ScriptedEngine>(nullptr, caps(false, true));
    engine->answers = {heard("hello")};
    stt::TranscribeOptions options;
    options.vocabulary = terms;
    // One term in two words makes the line suspect, and "hello" does not contain it, so it goes
    // together with the space before it.
    EXPECT_EQ(live::drop_dictionary_echo("hi Kubernetes", *engine, clip, options), "hi");
    EXPECT_TRUE(capture.contains(core::log::Level::Info, "meeting line: 1 of 2 words were the dictionary's, not heard"));
  }
  {
    core::log::Capture capture;
    auto engine = std::make_shared<ScriptedEngine>(nullptr, caps(false, true));
    // The engine repeats its last answer, so a retry would fail the same way and show up as a
    // second call.
    engine->answers = {failed(stt::SttError::network("reset"))};
    stt::TranscribeOptions options;
    options.vocabulary = terms;
    // Without a second text nothing can be disproved, so the line stays as it was, term included.
    EXPECT_EQ(live::drop_dictionary_echo("hi Kubernetes", *engine, clip, options), "hi Kubernetes");
    EXPECT_EQ(engine->calls.size(), 1u) << "the second decode is not retried";
    EXPECT_TRUE(capture.contains(core::log::Level::Warn,
                                 "meeting line: decode without the dictionary failed (network error: reset)"));
  }
  {
    // An engine that takes no vocabulary gains nothing from a decode without it, so no second
    // decode is made. A lone "Kubernetes" stays; the four terms recited in a row are cut.
    auto engine = std::make_shared<ScriptedEngine>(nullptr, caps(false, false));
    stt::TranscribeOptions options;
    options.vocabulary = {"Kubernetes", "Grafana", "Prometheus", "Loki"};
    EXPECT_EQ(live::drop_dictionary_echo("Kubernetes", *engine, clip, options), "Kubernetes");
    EXPECT_EQ(live::drop_dictionary_echo("ok then Kubernetes Grafana Prometheus Loki", *engine, clip, options), "ok then")
        << "only the prompt echo is cut for an engine without terms";
    EXPECT_TRUE(engine->calls.empty());
  }
}

}  // namespace
}  // namespace vorbellix::meeting::testing
