#include "stt/cloud/shared.hpp"

#include <gtest/gtest.h>

namespace vorbellix::stt::cloud {
namespace {

TEST(NormalizeLanguage, NamesAndCodes) {
  struct Row {
    std::optional<std::string> reported;
    std::optional<std::string> code;
  };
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
  EXPECT_EQ(reported_or_requested("qq", "de-CH"), "de-CH");
  EXPECT_EQ(reported_or_requested(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace vorbellix::stt::cloud
