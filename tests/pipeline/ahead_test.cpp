/*
 * Pins how a recording's text is gathered while the user still speaks. Pieces may arrive in any
 * order; CleanAhead puts them in index order, cuts the text after its last complete sentence and
 * hands that stretch to the cleaning callback. AheadTask takes the same pieces through a channel
 * and gives its outcome once that channel is closed. join_pieces builds one text from finished
 * pieces, or none when a piece failed. The callbacks here wrap or echo their input, so each
 * expected text shows what was cut and when.
 */
#include "pipeline/ahead.hpp"

#include <gtest/gtest.h>

namespace vorbellix::pipeline {
namespace {

using Strings = std::vector<std::string>;

TEST(ReadAhead, SentenceEnds) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> head;  // the text up to the cut
  } rows[] = {
      {"full stop and a space", "Good morning. How", "Good morning."},
      {"decimal point", "It costs 3.5 euros", std::nullopt},
      {"ideographic full stop needs no space", "你好。我们", "你好。"},
      {"nothing follows yet", "I am done.", std::nullopt},
      {"ellipsis of full stops", "Wait... what", "Wait..."},
      {"the last of several", "One. Two! Three", "One. Two!"},
      {"arabic question mark", "\u0643\u064a\u0641\u061F \u062a\u0645\u0627\u0645", "\u0643\u064a\u0641\u061F"},
      {"empty", "", std::nullopt},
  };
  for (const auto& r : rows) {
    // The cut is a byte offset just past the closing mark, so substr(0, cut) keeps the mark and
    // drops the blank after it.
    const auto cut = last_sentence_end(r.text);
    EXPECT_EQ(cut ? std::optional<std::string>(r.text.substr(0, *cut)) : std::nullopt, r.head) << r.name;
  }
}

TEST(ReadAhead, CleansCompleteSentencesInSpokenOrder) {
  Strings cleaned_inputs;
  CleanAhead ahead("clean", [&](const std::string& stretch, const std::optional<std::string>& language) {
    cleaned_inputs.push_back(stretch + "|" + language.value_or("-"));
    polish::PolishOutcome o;
    o.text = "[" + stretch + "]";
    return o;
  });
  // Piece 1 arrives first and waits for piece 0.
  ahead.receive({"how are you. and", std::string("en"), 1});
  // Piece 1 already holds a complete sentence, yet cleaning it now would put it before the words
  // of piece 0.
  EXPECT_TRUE(cleaned_inputs.empty());
  ahead.receive({"good morning", std::nullopt, 0});
  ahead.receive({"then", std::nullopt, 3});  // piece 2 never comes
  const auto result = std::move(ahead).finish();
  EXPECT_EQ(result.transform_id, "clean");
  ASSERT_EQ(result.stretches.size(), 1u);
  // Piece 0 has no sentence end, so it joins piece 1 before the cut. "and" follows the last end
  // and "then" sits behind the gap at index 2, so neither is cleaned.
  EXPECT_EQ(result.stretches[0].raw, "good morning how are you.");
  EXPECT_EQ(result.stretches[0].outcome.text, "[good morning how are you.]");
  // One call covers both pieces. Its language is the "en" of piece 1, because piece 0 came without
  // one.
  EXPECT_EQ(cleaned_inputs, Strings{"good morning how are you.|en"});
}

TEST(ReadAhead, TaskDrainsWhatWasQueuedBeforeTheClose) {
  AheadTask task("clean", [](const std::string& stretch, const std::optional<std::string>&) {
    polish::PolishOutcome o;
    o.text = stretch;
    return o;
  });
  task.send({"One.", std::nullopt, 0});
  task.send({"Two. Three", std::nullopt, 1});
  const auto result = task.result();
  // One stretch comes out however the sends and the worker interleave: "One." alone has nothing
  // after it and gives no cut, so it waits and goes out together with "Two.".
  ASSERT_EQ(result.stretches.size(), 1u);
  EXPECT_EQ(result.stretches[0].raw, "One. Two.");
  task.send({"late", std::nullopt, 2});  // dropped: the channel is closed
}

TEST(ReadAhead, JoinsPiecesOnlyWhenEveryPieceHasText) {
  // Each built piece took 100 ms, so the elapsed column is 100 times the number of pieces built
  // here, those without text included. An aborted outcome adds nothing.
  auto ok = [](std::optional<std::string> text, std::uint32_t index, std::optional<std::string> language = {}) {
    return PieceOutcome(PieceResult{std::move(text), std::move(language), index, 100});
  };
  struct Row {
    const char* name;
    std::vector<PieceOutcome> outcomes;
    std::optional<std::string> text;
    std::optional<std::string> language;
    // Tells silence from failure when the text is missing: blank pieces keep the cover of 48000,
    // while a failed or aborted piece brings it down to 0.
    std::uint64_t covered;
    std::uint32_t elapsed;
  } rows[] = {
      {"in index order", {ok("c", 2), ok("a", 0, std::string("de")), ok("b", 1, std::string("en"))}, "a b c", "de", 48000,
       300},
      {"a failed piece", {ok("a", 0), ok(std::nullopt, 1)}, std::nullopt, std::nullopt, 0, 200},
      {"an aborted piece", {ok("a", 0), std::unexpected(std::string("aborted"))}, std::nullopt, std::nullopt, 0, 100},
      {"silent pieces keep the cover", {ok("", 0), ok("  ", 1)}, std::nullopt, std::nullopt, 48000, 200},
      {"no pieces", {}, std::nullopt, std::nullopt, 48000, 0},
      {"CJK joins without a space", {ok("你好", 0), ok("世界", 1)}, "你好世界", std::nullopt, 48000, 200},
  };
  // The loop variable is not const because the outcomes are moved out of the row.
  for (auto& r : rows) {
    const auto joined = join_pieces(std::move(r.outcomes), 48000, 80000);
    EXPECT_EQ(joined.text, r.text) << r.name;
    EXPECT_EQ(joined.language, r.language) << r.name;
    EXPECT_EQ(joined.covered, r.covered) << r.name;
    EXPECT_EQ(joined.elapsed_ms, r.elapsed) << r.name;
  }
}

}  // namespace
}  // namespace vorbellix::pipeline
