/*
 * Pins the ids, numbers and display names of the engine choices and the languages each one
 * accepts. Expected values are written out as literals, so renaming or reordering a choice fails
 * here.
 */
#include "stt/engine_choice.hpp"

#include <gtest/gtest.h>

namespace vorbellix::stt {
namespace {

TEST(EngineChoice, TextsRoundTripAndNothingElseParses) {
  for (const EngineChoice choice : kEngineChoices) EXPECT_EQ(parse_engine_choice(engine_choice_id(choice)), choice);
  EXPECT_EQ(engine_choice_id(EngineChoice::QwenQ5), "qwen-q5");
  // Fixes the position in the enum: a choice inserted before this one would shift its number.
  EXPECT_EQ(static_cast<int>(EngineChoice::WhisperkitSmall), 5);
  // Parsing is exact, with no trimming or case folding, and a bare "qwen" is no id.
  for (const char* text : {"Whisper", " whisper", "whisper ", "", "qwen", "ULTRA"})
    EXPECT_EQ(parse_engine_choice(text), std::nullopt) << '"' << text << '"';
  // 255 means no choice, so no choice may take that number.
  EXPECT_EQ(choice_byte(std::nullopt), 255);
  EXPECT_EQ(choice_byte(EngineChoice::Ultra), 2);
  EXPECT_EQ(engine_choice_name(EngineChoice::QwenQ8), "Qwen3-ASR");
  EXPECT_EQ(engine_choice_name(EngineChoice::Ultra), "Parakeet Ultra");
  EXPECT_EQ(engine_choice_name(EngineChoice::WhisperkitTurbo), "Whisper");
}

TEST(EngineChoice, LanguagesEachChoiceRecognises) {
  struct Row {
    const char* name;
    EngineChoice choice;
    const char* tag;
    bool supported;
  };
  // A tag is cut at its hyphen or underscore, so "pt-BR" counts as "pt", but "PT" does not. The
  // Whisper choices accept even "xx".
  const std::vector<Row> rows = {
      {"whisper takes anything", EngineChoice::Whisper, "sw", true},
      {"whisperkit takes anything", EngineChoice::WhisperkitSmall, "xx", true},
      {"qwen three-letter code", EngineChoice::QwenQ8, "yue", true},
      {"qwen fil", EngineChoice::QwenQ5, "fil", true},
      {"qwen without ukrainian", EngineChoice::QwenQ8, "uk", false},
      {"ultra ukrainian", EngineChoice::Ultra, "uk", true},
      {"ultra without japanese", EngineChoice::Ultra, "ja", false},
      {"region by hyphen", EngineChoice::Ultra, "pt-BR", true},
      {"region by underscore", EngineChoice::Ultra, "pt_PT", true},
      {"upper case is not folded", EngineChoice::Ultra, "PT", false},
  };
  for (const auto& row : rows) EXPECT_EQ(engine_supports_language(row.choice, row.tag), row.supported) << row.name;
}

}  // namespace
}  // namespace vorbellix::stt
