/*
 * Follows a speech stretch through language choice, engine choice, decoding, retries and text
 * filters to its outcome. An outcome has three forms: an error text, a success without a line (the
 * text was dropped), or a kept line with its language and engine number. The first group of tests
 * uses one engine for the whole meeting, the second a router that offers engines per language, and
 * the last test covers previews. The fixture's timer drives the retry pauses and stamps the engine
 * calls, and the statistics passed by the caller are updated along the way.
 */
#include "meeting/live/transcribe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/timer.hpp"
#include "meeting/live/transcribe_fakes.hpp"

namespace vorbellix::meeting::testing {
namespace {

using namespace live;
using core::log::Level;
using std::chrono::milliseconds;
using stt::EngineChoice;
using stt::SttError;

// Log records are filtered by this target, so output from other parts of the program does not
// disturb the exact comparisons below.
constexpr std::string_view kTranscribeTarget = "vorbellix_lib::meeting::transcribe";

// 16 samples per millisecond: 3000 ms give 48000 samples, from 10000 to 13000. The start is not
// zero, so a length taken from the end time alone would come out wrong.
live::AudioStretch stretch_lasting(std::int64_t ms) {
  AudioStretch s;
  s.samples.assign(static_cast<std::size_t>(ms * 16), 0.05f);
  s.start_ms = 10'000;
  s.end_ms = 10'000 + ms;
  return s;
}

// Keeps the order in which the messages were logged, which the tests compare as whole lists.
std::vector<std::string> transcribe_log_lines(const core::log::Capture& cap, Level level) {
  std::vector<std::string> out;
  for (const auto& r : cap.of(kTranscribeTarget))
    if (r.level == level) out.push_back(r.message);
  return out;
}

class MeetingTranscription : public ::testing::Test {
 protected:
  // The log level is global to the process. Debug is needed because some tests look for debug
  // messages; the old level is kept so that TearDown can put it back for other tests.
  void SetUp() override {
    previous_level_ = core::log::level();
    core::log::set_level(Level::Debug);
  }
  void TearDown() override { core::log::set_level(previous_level_); }

  // Runs one transcription to its end, moving the timer as far as it takes.
  live::LineOutcome run(const MeetingSpeech& speech, AudioStretch stretch, LanguageStats& stats,
                  std::vector<std::string> terms = {}, std::optional<std::string> imposed = std::nullopt,
                  DecideLanguage decide = stt::route::decide_language) {
    // The completion below writes to these locals by reference, so the transcription has to end
    // before this function returns.
    std::optional<LineOutcome> outcome;
    int completions = 0;
    transcribe_with_retry(std::make_shared<const MeetingSpeech>(speech), std::move(stretch), stats, std::move(terms),
                          std::move(imposed),
                          [&](LineOutcome o) {
                            ++completions;
                            outcome = std::move(o);
                          },
                          TranscribeServices{timer, std::move(decide)});
    // Two minutes cover the retry pauses of several engines in a row; one engine that fails three
    // times on the network takes 250 + 1000 ms.
    timer->advance(milliseconds{120'000});
    EXPECT_EQ(completions, 1);
    // A transcription that never completes comes back as an error text, so the caller's checks
    // fail without reading an empty optional.
    return outcome.value_or(std::unexpected(std::string("never finished")));
  }

  // The engine gets the fixture's timer, so its recorded call times and the retry pauses are on
  // the same clock.
  std::shared_ptr<ScriptedEngine> engine(stt::EngineCapabilities caps = {}) {
    return std::make_shared<ScriptedEngine>(timer, caps);
  }

  std::shared_ptr<core::ManualTimer> timer = std::make_shared<core::ManualTimer>();
  // Each test gets a new fixture and so an empty capture. Within one test the messages pile up
  // until clear() is called.
  core::log::Capture capture;
  Level previous_level_ = Level::Info;
};

// ---- one engine for the meeting ------------------------------------------------------------------

TEST_F(MeetingTranscription, FixedLineCarriesTheDetectedLanguageAndNoEngineChoice) {
  auto e = engine();
  e->answers = {heard("We ship the release on Friday.", "en")};
  live::LanguageStats stats;
  const auto out = run(live::Fixed{e}, stretch_lasting(6000), stats, {"Kubernetes", "Vorbellix"});
  ASSERT_TRUE(out && *out) << (out ? "dropped" : out.error());
  // With a fixed engine no router made a choice, so the line carries the constant for none.
  EXPECT_EQ(**out, (live::TranscribedLine{"We ship the release on Friday.", "en", stt::kNoEngineChoice}));
  ASSERT_EQ(e->calls.size(), 1u);
  const auto& options = e->calls[0].options;
  EXPECT_EQ(options.vocabulary, (std::vector<std::string>{"Kubernetes", "Vorbellix"}));
  EXPECT_EQ(options.language, std::nullopt) << "a long stretch gets no hint";
  EXPECT_EQ(options.prompt, std::nullopt) << "meeting transcription sends no prompt text";
  EXPECT_EQ(options.temperature, 0.0f);
  EXPECT_FALSE(options.translate);
  EXPECT_EQ(stats.last_language, "en");
  // 6000 ms is a long stretch, so its time is added; a short one would change only the last
  // language.
  EXPECT_EQ(stats.per_language, (std::vector<live::LanguageTime>{{"en", 6000}}));
}

TEST_F(MeetingTranscription, FixedErrorsEndWithTheirDisplayTextAndLeaveTheStatistics) {
  struct Row {
    SttError error;
    std::size_t calls;
  };
  // Network errors and short rate limits use up all three attempts. A rate limit of 7200000 ms is
  // above the cap and ends after one call, as do the other kinds.
  const std::vector<Row> rows = {
      {SttError::missing_key("OpenAI"), 1},  {SttError::unauthorized("Groq"), 1},
      {SttError::audio_too_long(900, 600), 1}, {SttError::model_missing("parakeet"), 1},
      {SttError::provider("busy"), 1},       {SttError::network("reset"), 3},
      {SttError::rate_limited("Groq", 100), 3}, {SttError::rate_limited("Groq", 7'200'000), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error.message());
    auto e = engine();
    // The single answer is repeated for every further call, so each attempt meets the same error.
    e->answers = {failed(row.error)};
    live::LanguageStats stats;
    // Set beforehand so that both clearing and overwriting the field would be noticed.
    stats.last_language = "de";
    const auto out = run(live::Fixed{e}, stretch_lasting(2000), stats);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), row.error.message());
    EXPECT_EQ(e->calls.size(), row.calls);
    EXPECT_EQ(stats.last_language, "de") << "a failed stretch notes nothing";
  }
}

TEST_F(MeetingTranscription, FixedHintComesFromTheImposedLanguageOrTheStatistics) {
  // One language with 20000 ms holds the whole share and passes the 15 s minimum, so it is
  // dominant.
  live::LanguageStats dominant;
  dominant.per_language = {{"de", 20'000}};
  dominant.last_long_language = "de";
  struct Row {
    std::string name;
    live::LanguageStats stats;
    std::optional<std::string> imposed;
    std::int64_t ms;
    std::optional<std::string> hint;
  };
  // 3000 ms gets the dominant language as its hint and 5000 ms, the first long length, gets none.
  // An imposed language is not bound by length.
  const std::vector<Row> rows = {
      {"imposed language, even on a long stretch", dominant, "fr", 8000, "fr"},
      {"dominant language on a short stretch", dominant, std::nullopt, 3000, "de"},
      {"no hint on a long stretch", dominant, std::nullopt, 5000, std::nullopt},
      {"nothing known", {}, std::nullopt, 3000, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = engine();
    e->answers = {heard("Guten Morgen zusammen, wir fangen an.")};
    // A copy, because the run updates the statistics it is given.
    LanguageStats stats = row.stats;
    const auto out = run(live::Fixed{e}, stretch_lasting(row.ms), stats, {}, row.imposed);
    ASSERT_EQ(e->calls.size(), 1u);
    EXPECT_EQ(e->calls[0].options.language, row.hint);
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->language, row.hint) << "an engine that reports no language leaves the hint as the line's";
    // With a fixed engine the line may fall back to the hint, but the statistics take only what
    // the engine itself reported.
    EXPECT_EQ(stats.last_language, std::nullopt) << "the engine reported no language";
  }
}

TEST_F(MeetingTranscription, FixedOutsideAnswersEndAsDroppedOrKeptLines) {
  struct Row {
    std::string name;
    std::expected<stt::Transcript, SttError> answer;
    std::int64_t ms;
    std::optional<std::string> kept;
  };
  // The filler phrase is judged by length: dropped at 2500 ms, kept from 4000 ms on. Punctuation
  // alone is dropped even at 9000 ms. In the Hangul row three of the four words are in a script
  // that does not fit the reported "en".
  const std::vector<Row> rows = {
      {"empty text", heard("", "en"), 3000, std::nullopt},
      {"only punctuation", heard("...", "en"), 9000, std::nullopt},
      {"filler under 4 s", heard("Thank you.", "en"), 2500, std::nullopt},
      {"filler of 4 s passes", heard("Thank you.", "en"), 4000, "Thank you."},
      {"hangul words in an English line", heard("안녕하세요 여러분 반갑습니다 hello", "en"), 3000, std::nullopt},
      {"a language no table lists counts as latin", heard("Gallia est omnis divisa", "la"), 3000,
       "Gallia est omnis divisa"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = engine();
    e->answers = {row.answer};
    live::LanguageStats stats;
    const auto out = run(live::Fixed{e}, stretch_lasting(row.ms), stats);
    // Dropping is a success without a line, so the outer result has to hold a value in every row.
    ASSERT_TRUE(out) << out.error();
    if (row.kept) {
      ASSERT_TRUE(*out);
      EXPECT_EQ((*out)->text, *row.kept);
    } else {
      EXPECT_FALSE(*out);
    }
    // The reported language is noted whatever becomes of the text, so filler and punctuation count
    // here as well.
    EXPECT_EQ(stats.last_language, row.answer->language) << "a dropped line still counts in the statistics";
  }
}

TEST_F(MeetingTranscription, EmptyStretchStillReachesTheEngine) {
  auto e = engine();
  e->answers = {heard("")};
  live::LanguageStats stats;
  // No samples, and equal start and end give a length of 0. The call is still made; it is the
  // empty text in the answer that drops the line.
  live::AudioStretch empty;
  empty.start_ms = 500;
  empty.end_ms = 500;
  const auto out = run(live::Fixed{e}, empty, stats);
  ASSERT_EQ(e->calls.size(), 1u);
  EXPECT_EQ(e->calls[0].samples, 0u);
  EXPECT_EQ(e->calls[0].duration_ms, 0u);
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
}

// ---- an engine per language ------------------------------------------------------------------------

struct RoutedFakes {
  // Shared with every speech object made from it, so a test may change preferences or engines
  // after that object exists.
  std::shared_ptr<ScriptedRouter> router = std::make_shared<ScriptedRouter>();
  // The last argument reaches the language decision as its decide flag.
  live::Routed speech(std::vector<std::string> languages = {"en", "de", "ru"}, bool weigh = true) const {
    return Routed{std::move(languages), router, weigh};
  }
};

// Converts one kind of decision to the common type, so that a lambda without a stated return type
// yields the type the callback expects.
stt::route::LanguageDecision as_decision(stt::route::LanguageDecision d) { return d; }

// Ignores the evidence, which lets a test fix the decision and look only at what follows from it.
// The decision is held by value and can be returned any number of times.
live::DecideLanguage deciding_always(stt::route::LanguageDecision d) {
  return [d](const stt::route::LanguageEvidence&, const stt::route::LanguageTuning&) { return d; };
}

TEST_F(MeetingTranscription, DecisionGetsTheSignalsAndWeightsOfTheStretch) {
  struct Row {
    std::string name;
    live::LanguageStats stats;
    std::optional<std::string> imposed;
    std::int64_t ms;
    // Expected as the evidence's forced, first_hint and sticky fields, in that order.
    std::optional<std::string> forced, previous, main;
    // The confidence the decision has to reach: 0.999 when the meeting has a dominant language,
    // 0.9 when it has none.
    float confident;
  };
  live::LanguageStats de_meeting;
  // German holds 30000 of 35000 ms, about 0.86, and is dominant. The last language differs from
  // the last long one, so the rows can tell which of the two is used as the previous language.
  de_meeting.per_language = {{"de", 30'000}, {"en", 5'000}};
  de_meeting.last_long_language = "de";
  de_meeting.last_language = "en";
  LanguageStats mixed;
  // Each holds 0.5, so neither is dominant. The last language is left unset, which makes the last
  // long one step in as the previous language.
  mixed.per_language = {{"de", 10'000}, {"en", 10'000}};
  mixed.last_long_language = "en";
  const std::vector<Row> rows = {
      {"dominant language forced on a short stretch", de_meeting, std::nullopt, 4000, "de", "en", "de", 0.999f},
      {"dominant language only the main one on a long stretch", de_meeting, std::nullopt, 5000, std::nullopt, "en", "de",
       0.999f},
      {"imposed language forced", de_meeting, "ru", 9000, "ru", "en", "de", 0.999f},
      {"no dominant language: previous from the last long one", mixed, std::nullopt, 3000, std::nullopt, "en",
       std::nullopt, 0.9f},
      {"nothing known", {}, std::nullopt, 3000, std::nullopt, std::nullopt, std::nullopt, 0.9f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RoutedFakes m;
    m.router->identify({{"en", 0.7f}, {"de", 0.3f}});
    // The recorder below answers "en" in every row, so this one preference is enough even where
    // another language is imposed.
    m.router->preferences["en"] = {EngineChoice::Whisper};
    auto e = engine();
    e->answers = {heard("fine")};
    m.router->engines[EngineChoice::Whisper] = e;
    std::vector<std::pair<stt::route::LanguageEvidence, stt::route::LanguageTuning>> seen;
    const live::DecideLanguage recorder = [&](const stt::route::LanguageEvidence& ev, const stt::route::LanguageTuning& tu) {
      seen.emplace_back(ev, tu);
      return as_decision(stt::route::Confident{"en", 0.95f});
    };
    LanguageStats stats = row.stats;
    const auto out = run(m.speech({"en", "de"}, true), stretch_lasting(row.ms), stats, {}, row.imposed, recorder);
    ASSERT_TRUE(out && *out);
    // The decision is asked once per line; a second call would show up here as a second entry.
    ASSERT_EQ(seen.size(), 1u);
    const auto& [ev, tu] = seen[0];
    EXPECT_EQ(ev.languages, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(ev.forced, row.forced);
    EXPECT_EQ(ev.first_hint, row.previous);
    EXPECT_EQ(ev.second_hint, std::nullopt);
    EXPECT_EQ(ev.third_hint, std::nullopt);
    ASSERT_TRUE(ev.langid);
    EXPECT_EQ(*ev.langid->labels, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(ev.sticky, row.main);
    EXPECT_EQ(ev.duration_ms, static_cast<std::uint32_t>(row.ms)) << "from the sample count";
    EXPECT_TRUE(ev.decide);
    // The tuning from here on is the same in every row; the confident value is the one that varies
    // with the statistics.
    EXPECT_EQ(tu.hint_weights, (std::array<float, 3>{0.6f, 0.6f, 0.55f}));
    EXPECT_EQ(tu.confident, row.confident);
    EXPECT_EQ(tu.min_share_inside, 0.05f);
    EXPECT_EQ(tu.min_p_outside, 0.5f);
    EXPECT_EQ(tu.outside_min_ms, 3000u);
    EXPECT_EQ(tu.short_ms, 1000u);
    EXPECT_EQ(tu.strict_confident, 0.999f);
    EXPECT_EQ(tu.stretch_confirm, 0.97f);
    // Identification runs once and gets the whole stretch: 4000 ms make 64000 samples.
    EXPECT_EQ(m.router->identified, (std::vector<std::size_t>{static_cast<std::size_t>(row.ms * 16)}));
  }
}

TEST_F(MeetingTranscription, DecisionWithoutIdentificationAndWithoutWeighing) {
  RoutedFakes m;  // identify_language answers nothing
  m.router->preferences["en"] = {EngineChoice::Whisper};
  auto e = engine();
  e->answers = {heard("fine")};
  m.router->engines[EngineChoice::Whisper] = e;
  std::optional<stt::route::LanguageEvidence> seen;
  const live::DecideLanguage recorder = [&](const stt::route::LanguageEvidence& ev, const stt::route::LanguageTuning&) {
    seen = ev;
    // The recorder has to name a language with an engine, or the run would end in an error before
    // the evidence is looked at.
    return as_decision(stt::route::Fixed{"en"});
  };
  live::LanguageStats stats;
  ASSERT_TRUE(run(m.speech({"en", "de"}, false), stretch_lasting(2000), stats, {}, std::nullopt, recorder));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->langid) << "a failed identification gives no signal";
  EXPECT_FALSE(seen->decide);
}

TEST_F(MeetingTranscription, IdentificationSteersTheEngineThroughTheRealDecision) {
  RoutedFakes m;
  // No decision is passed to the run, so the real one is used. With empty statistics it needs 0.9,
  // and 0.96 for "ru" is above that.
  m.router->identify({{"ru", 0.96f}, {"en", 0.04f}});
  m.router->preferences["en"] = {EngineChoice::Whisper};
  m.router->preferences["ru"] = {EngineChoice::QwenQ8};
  auto qwen = engine(caps(true, true));
  qwen->answers = {heard("Коллеги, начинаем")};
  m.router->engines[EngineChoice::QwenQ8] = qwen;
  live::LanguageStats stats;
  const auto out = run(m.speech({"en", "ru"}, true), stretch_lasting(4000), stats);
  ASSERT_TRUE(out && *out) << (out ? "dropped" : out.error());
  // 0 is the number of the QwenQ8 choice, as 3 is that of Whisper in the tests below.
  EXPECT_EQ(**out, (live::TranscribedLine{"Коллеги, начинаем", "ru", 0}));
  ASSERT_EQ(qwen->calls.size(), 1u);
  EXPECT_EQ(qwen->calls[0].options.language, "ru");
  // The engine reported no language here; on a routed line the language it was decoded in is noted
  // instead.
  EXPECT_EQ(stats.last_language, "ru");
}

TEST_F(MeetingTranscription, RoutedFallsThroughToTheNextEngineWithAWarning) {
  RoutedFakes m;
  // The order matters: the engines are tried from left to right until one succeeds.
  m.router->preferences["en"] = {EngineChoice::QwenQ8, EngineChoice::Ultra, EngineChoice::Whisper};
  auto qwen = engine(), ultra = engine(), whisper = engine();
  qwen->answers = {failed(SttError::provider("out of memory"))};
  ultra->answers = {failed(SttError::network("socket closed"))};
  whisper->answers = {heard("The budget is approved.", "en")};
  m.router->engines = {{EngineChoice::QwenQ8, qwen}, {EngineChoice::Ultra, ultra}, {EngineChoice::Whisper, whisper}};
  live::LanguageStats stats;
  const auto out = run(m.speech(), stretch_lasting(3000), stats, {"Kubernetes"}, std::nullopt,
                       deciding_always(stt::route::Confident{"en", 0.97f}));
  ASSERT_TRUE(out && *out) << (out ? "dropped" : out.error());
  EXPECT_EQ(**out, (live::TranscribedLine{"The budget is approved.", "en", 3}));
  EXPECT_EQ(qwen->calls.size(), 1u) << "a provider error is not retried";
  ASSERT_EQ(ultra->calls.size(), 3u) << "a network error is retried on the same engine first";
  EXPECT_EQ(ultra->calls[1].at - ultra->calls[0].at, milliseconds{250});
  EXPECT_EQ(ultra->calls[2].at - ultra->calls[1].at, milliseconds{1000});
  EXPECT_EQ(whisper->calls.size(), 1u);
  EXPECT_EQ(whisper->calls[0].options.language, "en");
  EXPECT_EQ(whisper->calls[0].options.vocabulary, (std::vector<std::string>{"Kubernetes"}));
  // The router is asked again after each failed engine, and each time the list of excluded choices
  // is longer by the one that failed.
  ASSERT_EQ(m.router->asked.size(), 3u);
  EXPECT_EQ(m.router->asked[0].second, (std::vector<EngineChoice>{}));
  EXPECT_EQ(m.router->asked[1].second, (std::vector<EngineChoice>{EngineChoice::QwenQ8}));
  EXPECT_EQ(m.router->asked[2].second, (std::vector<EngineChoice>{EngineChoice::QwenQ8, EngineChoice::Ultra}));
  // One warning per engine and not per attempt: the second engine failed three times but is named
  // once, with its last error.
  EXPECT_EQ(transcribe_log_lines(capture, Level::Warn),
            (std::vector<std::string>{
                "meeting line: en failed on qwen-q8 (provider error: out of memory); trying the next engine",
                "meeting line: en failed on ultra (network error: socket closed); trying the next engine"}));
  EXPECT_TRUE(capture.contains(Level::Debug, "meeting line: en (Confident { language: \"en\", p: 0.97 }) on whisper"));
  EXPECT_EQ(stats.last_language, "en");
}

TEST_F(MeetingTranscription, RoutedEndsWithTheLastFailureOrNoEngine) {
  {
    SCOPED_TRACE("every engine fails");
    RoutedFakes m;
    m.router->preferences["de"] = {EngineChoice::QwenQ5, EngineChoice::Whisper};
    auto qwen = engine(), whisper = engine();
    qwen->answers = {failed(SttError::model_missing("qwen3-asr"))};
    whisper->answers = {failed(SttError::provider("decoder crashed"))};
    m.router->engines = {{EngineChoice::QwenQ5, qwen}, {EngineChoice::Whisper, whisper}};
    live::LanguageStats stats;
    const auto out = run(m.speech(), stretch_lasting(3000), stats, {}, std::nullopt, deciding_always(stt::route::Fixed{"de"}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "provider error: decoder crashed");
    // The last engine's failure is logged as well, although its error is also the outcome.
    EXPECT_EQ(transcribe_log_lines(capture, Level::Warn).size(), 2u);
    EXPECT_EQ(stats, LanguageStats{});
  }
  // The blocks share the fixture's capture, so the two warnings from above must go before later
  // blocks expect none.
  capture.clear();
  {
    SCOPED_TRACE("no engine for the language");
    RoutedFakes m;
    live::LanguageStats stats;
    // No preference is set for this language, so the router has no choice to offer from the start.
    const auto out = run(m.speech(), stretch_lasting(3000), stats, {}, std::nullopt, deciding_always(stt::route::Fixed{"xh"}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "No speech model on this computer transcribes xh");
    EXPECT_TRUE(transcribe_log_lines(capture, Level::Warn).empty());
  }
  {
    SCOPED_TRACE("engines that cannot be had are skipped without a log");
    RoutedFakes m;
    // The first choice is listed but has no engine behind it, which is a different case from an
    // engine that fails: it is passed over and the next choice is asked for.
    m.router->preferences["en"] = {EngineChoice::QwenQ8, EngineChoice::Whisper};
    auto whisper = engine();
    whisper->answers = {heard("Next slide please.")};
    m.router->engines = {{EngineChoice::Whisper, whisper}};  // no Qwen engine
    live::LanguageStats stats;
    const auto out = run(m.speech(), stretch_lasting(3000), stats, {}, std::nullopt, deciding_always(stt::route::Fixed{"en"}));
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->engine, 3);
    EXPECT_TRUE(transcribe_log_lines(capture, Level::Warn).empty());
  }
  {
    SCOPED_TRACE("no meeting languages: the decision's own fallback, never a crash");
    RoutedFakes m;
    live::LanguageStats stats;
    // This run uses the real decision, which falls back to "en" when it has no languages to choose
    // from. The router is empty too, so the outcome is the text for a missing engine.
    const auto out = run(m.speech({}), stretch_lasting(3000), stats);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "No speech model on this computer transcribes en");
  }
  {
    SCOPED_TRACE("only unavailable engines: the no-engine text");
    RoutedFakes m;
    // Offered but not to be had: since no engine ever ran, there is no failure to report and the
    // general text is used.
    m.router->preferences["en"] = {EngineChoice::QwenQ8};
    live::LanguageStats stats;
    const auto out = run(m.speech(), stretch_lasting(3000), stats, {}, std::nullopt, deciding_always(stt::route::Fixed{"en"}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "No speech model on this computer transcribes en");
  }
}

// A router that offers the same choice whatever is excluded.
class StuckRouter final : public stt::SpeechRouter {
 public:
  std::optional<stt::LangIdResult> identify_language(std::span<const float>) override { return std::nullopt; }
  stt::EngineForLanguage engine_for_language(std::string_view, std::span<const EngineChoice>) override {
    // Counts the questions, which shows when the search gave up.
    ++asked;
    return {EngineChoice::Whisper, EngineChoice::Whisper};
  }
  // No choice ever yields an engine, so the search cannot end through a successful decode.
  std::unique_ptr<stt::SttEngine> engine_for_choice(EngineChoice, std::string_view) override { return nullptr; }
  std::optional<std::vector<stt::local::whisper::SegmentRecord>> whisper_segments(EngineChoice, std::string_view,
                                                                                  std::string_view) override {
    return std::nullopt;
  }
  int asked = 0;
};

TEST_F(MeetingTranscription, RoutedNeverTriesAChoiceTwice) {
  auto router = std::make_shared<StuckRouter>();
  live::LanguageStats stats;
  const auto out =
      run(live::Routed{{"en"}, router, true}, stretch_lasting(2000), stats, {}, std::nullopt, deciding_always(stt::route::Fixed{"en"}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "No speech model on this computer transcribes en");
  // The first answer offers Whisper, which has no engine; the second offers it again and ends the
  // search. Without the stop at a repeated choice, this router would keep the search going
  // forever.
  EXPECT_EQ(router->asked, 2);
}

TEST_F(MeetingTranscription, SettledResultIsReusedWhenItsEngineIsPicked) {
  RoutedFakes m;
  // Whisper detects the language itself here, so it may settle the pair.
  auto whisper = engine(caps(false, false));
  whisper->answers = {heard("Доброе утро, коллеги", "ru")};
  m.router->engines[EngineChoice::Whisper] = whisper;
  m.router->preferences["en"] = {EngineChoice::Whisper};
  // "ru" is served by the same engine that does the settling, so when the script turns the
  // decision from "en" to "ru" the decode already made can be used as it is.
  m.router->preferences["ru"] = {EngineChoice::Whisper};
  live::LanguageStats stats;
  const auto out = run(m.speech(), stretch_lasting(3000), stats, {}, std::nullopt,
                       deciding_always(stt::route::Uncertain{"en", std::string("ru"), 0.6f}));
  ASSERT_TRUE(out && *out) << (out ? "dropped" : out.error());
  EXPECT_EQ(**out, (live::TranscribedLine{"Доброе утро, коллеги", "ru", 3}));
  EXPECT_EQ(whisper->calls.size(), 1u) << "the settling decode is the line's";
  EXPECT_EQ(whisper->calls[0].options.language, "en") << "the settling decode hints its candidate";
  // Two messages are expected: one for the settling with both candidates, and one for the final
  // choice, marked as settled.
  EXPECT_TRUE(capture.contains(Level::Debug, "meeting line: en at p 0.60 or ru, whisper wrote ru"));
  EXPECT_TRUE(capture.contains(Level::Debug,
                               "meeting line: ru (Uncertain { top: \"en\", second: Some(\"ru\"), p: 0.6 }) on whisper, "
                               "settled"));
  EXPECT_EQ(stats.last_language, "ru");
}

TEST_F(MeetingTranscription, SettledResultOfAnotherEngineIsDropped) {
  RoutedFakes m;
  auto whisper = engine(caps(false, false));
  whisper->answers = {heard("Доброе утро", "ru")};
  auto qwen = engine(caps(true, false));
  qwen->answers = {heard("Доброе утро, коллеги")};
  m.router->engines = {{EngineChoice::Whisper, whisper}, {EngineChoice::QwenQ8, qwen}};
  m.router->preferences["en"] = {EngineChoice::Whisper};
  // The settling runs on Whisper, the engine of "en", but "ru" prefers another one. The settled
  // language is kept while the text is thrown away and decoded anew.
  m.router->preferences["ru"] = {EngineChoice::QwenQ8, EngineChoice::Whisper};
  live::LanguageStats stats;
  const auto out = run(m.speech(), stretch_lasting(3000), stats, {}, std::nullopt,
                       deciding_always(stt::route::Uncertain{"en", std::string("ru"), 0.6f}));
  ASSERT_TRUE(out && *out);
  // The two scripted texts differ, so this shows that the line comes from the preferred engine and
  // not from the settling decode.
  EXPECT_EQ(**out, (live::TranscribedLine{"Доброе утро, коллеги", "ru", 0}));
  EXPECT_EQ(whisper->calls.size(), 1u);
  ASSERT_EQ(qwen->calls.size(), 1u);
  EXPECT_EQ(qwen->calls[0].options.language, "ru");
}

TEST_F(MeetingTranscription, SettlingFailureKeepsTheDecisionsLanguage) {
  RoutedFakes m;
  auto settler = engine(caps(false, false));
  // The first answer goes to the settling decode and fails; the second goes to the line's own
  // decode on the same engine. Repeating is turned off to keep the script to these two.
  settler->answers = {failed(SttError::provider("crashed")), heard("Good morning everyone", "en")};
  settler->repeat_last = false;
  m.router->engines[EngineChoice::Whisper] = settler;
  m.router->preferences["en"] = {EngineChoice::Whisper};
  live::LanguageStats stats;
  const auto out = run(m.speech(), stretch_lasting(3000), stats, {}, std::nullopt,
                       deciding_always(stt::route::Uncertain{"en", std::string("ru"), 0.5f}));
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->language, "en");
  EXPECT_EQ(settler->calls.size(), 2u) << "one settling try, then the line's own decode";
  // A failed settling does not count as a failed engine: the choice is not excluded and no message
  // speaks of a next engine.
  EXPECT_EQ(transcribe_log_lines(capture, Level::Warn),
            (std::vector<std::string>{"meeting line: settling en/ru on whisper failed (provider error: crashed)"}));
}

TEST_F(MeetingTranscription, RoutedLineTakesTheLanguageItsScriptShows) {
  RoutedFakes m;
  auto whisper = engine();
  // The engine claims "en" but writes Cyrillic, and "ru" is the one meeting language here that
  // uses it. The line and its 6000 ms are both credited to "ru".
  whisper->answers = {heard("Давайте начнём встречу", "en")};
  m.router->engines[EngineChoice::Whisper] = whisper;
  m.router->preferences["en"] = {EngineChoice::Whisper};
  live::LanguageStats stats;
  const auto out = run(m.speech({"en", "de", "ru"}), stretch_lasting(6000), stats, {}, std::nullopt,
                       deciding_always(stt::route::Confident{"en", 0.92f}));
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->language, "ru");
  EXPECT_TRUE(capture.contains(Level::Debug, "meeting line: decoded as en, written as ru"));
  EXPECT_EQ(stats.per_language, (std::vector<live::LanguageTime>{{"ru", 6000}}));
}

TEST_F(MeetingTranscription, RoutedEchoCheckRunsOnTheEngineThatWrote) {
  RoutedFakes m;
  auto whisper = engine(caps(false, true));
  // The first text consists of a dictionary term alone, so the clip is decoded again without the
  // dictionary. The term is missing from the second text, which marks it as an echo; it is removed
  // and nothing remains. The second text only serves as the check and does not become the line.
  whisper->answers = {heard("Kubernetes.", "en"), heard("Good morning", "en")};
  whisper->repeat_last = false;
  m.router->engines[EngineChoice::Whisper] = whisper;
  m.router->preferences["en"] = {EngineChoice::Whisper};
  live::LanguageStats stats;
  const auto out = run(m.speech(), stretch_lasting(3000), stats, {"Kubernetes", "Vorbellix"}, std::nullopt,
                       deciding_always(stt::route::Confident{"en", 0.99f}));
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out) << "every term was the dictionary's, so nothing is left";
  ASSERT_EQ(whisper->calls.size(), 2u);
  // The check would prove nothing if the terms were sent again. The language hint stays the same.
  EXPECT_TRUE(whisper->calls[1].options.vocabulary.empty());
  EXPECT_EQ(whisper->calls[1].options.language, "en");
}

// A preview of speech still going on: one engine call whatever it answers, no second decode for
// the dictionary's echo, no next engine and nothing logged.
TEST_F(MeetingTranscription, APreviewMakesOneEngineCallAndNothingMore) {
  // Unlike run(), this never advances the timer, so the outcome has to arrive within the call. The
  // statistics are local to each preview and are thrown away.
  const auto once = [&](const live::MeetingSpeech& speech, std::vector<std::string> terms) {
    LanguageStats stats;
    std::optional<LineOutcome> outcome;
    transcribe_once(std::make_shared<const MeetingSpeech>(speech), stretch_lasting(3000), stats, std::move(terms), "en",
                    [&](LineOutcome o) { outcome = std::move(o); }, TranscribeServices{timer, deciding_always(stt::route::Confident{"en", 0.97f})});
    EXPECT_EQ(timer->pending(), 0u) << "nothing waits for a retry";
    return outcome.value_or(std::unexpected(std::string("never finished")));
  };
  auto fixed = engine(caps(true, true));
  fixed->answers = {failed(SttError::network("reset"))};
  // The same error takes three attempts on a finished line; here it is the outcome after the
  // first.
  EXPECT_EQ(once(live::Fixed{fixed}, {}), live::LineOutcome(std::unexpected(std::string("network error: reset"))));
  EXPECT_EQ(fixed->calls.size(), 1u);

  auto echoing = engine(caps(false, true));
  echoing->answers = {heard("Kubernetes Vorbellix", "en"), heard("Good morning", "en")};
  echoing->repeat_last = false;
  // Only the outer result is checked: the point is the number of calls, not whether the echoed
  // text is kept.
  ASSERT_TRUE(once(live::Fixed{echoing}, {"Kubernetes", "Vorbellix"}));
  EXPECT_EQ(echoing->calls.size(), 1u) << "no second decode for the dictionary's echo";

  RoutedFakes m;
  m.router->preferences["en"] = {EngineChoice::QwenQ8, EngineChoice::Whisper};
  auto qwen = engine(), whisper = engine();
  qwen->answers = {failed(SttError::provider("out of memory"))};
  whisper->answers = {heard("The budget is approved.", "en")};
  m.router->engines = {{EngineChoice::QwenQ8, qwen}, {EngineChoice::Whisper, whisper}};
  // The second engine has a good answer ready, yet the first one's failure is the outcome.
  EXPECT_EQ(once(m.speech(), {}), live::LineOutcome(std::unexpected(std::string("provider error: out of memory"))));
  EXPECT_EQ(qwen->calls.size(), 1u);
  EXPECT_TRUE(whisper->calls.empty()) << "no next engine";
  // Covers all three previews of this test, since the capture was not cleared in between.
  EXPECT_TRUE(transcribe_log_lines(capture, Level::Warn).empty());
  EXPECT_TRUE(transcribe_log_lines(capture, Level::Debug).empty());
}

}  // namespace
}  // namespace vorbellix::meeting::testing
