/*
 * Table-driven checks of three text helpers: looking up a language name, clipping writing samples
 * and spotting spoken code words. Each test loops over its rows with EXPECT, so one wrong row does
 * not hide the rest, and a failure is labelled with the row's input or name. words() builds the
 * long inputs for the clipping test.
 */
#include "llm/text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vorbellix::llm {
namespace {

TEST(LanguageName, TwoLetterBases) {
  struct Row {
    const char* code;
    std::optional<std::string_view> name;
  };
  // The base before - or _ decides and case matters: "en-" gives English, while "EN" and the
  // three-letter "eng" give nothing.
  const std::vector<Row> rows = {
      {"zh", "Chinese"}, {"ZH", std::nullopt},   {"pt_BR", "Portuguese"}, {"pt-BR", "Portuguese"},
      {"zh_Hant", "Chinese"}, {"eng", std::nullopt}, {"EN", std::nullopt}, {"en-", "English"},
      {"", std::nullopt}, {"xx", std::nullopt},  {"hi", "Hindi"},        {"e-n", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(language_name(row.code), row.name) << row.code;
}

std::string words(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("w{} ", i);
  return out;
}

TEST(WritingSamples, ClippedToTheBudget) {
  std::string cjk;
  // An ideograph takes three bytes in UTF-8, so the 2249 that are kept make 6,747 bytes.
  for (int i = 0; i < 2300; ++i) cjk += "字";
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  // words() leaves a space after its last word, so the expected text drops one byte.
  const std::string w1500 = words(1500);
  const std::vector<Row> rows = {
      {"exactly 1500 words kept whole, trimmed", "  " + w1500, w1500.substr(0, w1500.size() - 1)},
      {"1501 words cut before the last", words(1501), w1500.substr(0, w1500.size() - 1)},
      {"2300 ideographs keep 2249", cjk, cjk.substr(0, 2249 * 3)},
      {"empty stays empty", "", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(clip_writing_samples(row.text), row.expected) << row.name;
}

TEST(SpokenCode, PhrasesWithBoundaries) {
  struct Row {
    const char* text;
    bool spoken;
  };
  // An underscore counts as a boundary but a digit does not: "dash_case" matches, "dash2" does
  // not.
  const std::vector<Row> rows = {
      {"Use camel case here", true},  {"dashboard", false},           {"dotted", false},
      {"the dot.", true},             {"DASH at the start", true},    {"dash_case", true},
      {"dash2", false},               {"Нижнее подчёркивание", true}, {"снейк кейс", true},
      {"снейккейс", false},           {"open paren x close paren", true}, {"a plain sentence", false},
      {"", false},                    {"nodash", false},              {"слэш", true},
  };
  for (const auto& row : rows) EXPECT_EQ(has_spoken_code(row.text), row.spoken) << row.text;
}

}  // namespace
}  // namespace vorbellix::llm
