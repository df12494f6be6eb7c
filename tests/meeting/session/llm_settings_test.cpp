#include "meeting/session/llm_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"

namespace vorbellix::meeting {
namespace {

TEST(NotetakerModel, TheNotetakersPairReplacesTheCleanupModelWhenItsProviderIsReady) {
  struct Case {
    const char* name;
    bool assistant;
    bool ready;
    std::string provider, model;
    int logs;
  };
  const std::vector<Case> cases = {
      {"summary pair, ready", false, true, "openai", "sum-model", 0},
      {"assistant pair, ready", true, true, "anthropic", "ask-model", 0},
      {"assistant pair, tool not installed", true, false, "groq", "clean", 1},
      {"summary pair, not ready", false, false, "groq", "clean", 1},
  };
  for (const Case& c : cases) {
    settings::Settings s;
    s.polish.provider = "groq";
    s.polish.model = "clean";
    s.notetaker.summary_provider = "openai";
    s.notetaker.summary_model = "sum-model";
    s.notetaker.assistant_provider = "anthropic";
    s.notetaker.assistant_model = "ask-model";
    std::vector<std::string> asked;
    core::log::Capture cap;
    const auto out = session::notetaker_llm_settings(s, c.assistant, [&](std::string_view p) {
      asked.emplace_back(p);
      return c.ready;
    });
    EXPECT_EQ(out.polish.provider, c.provider) << c.name;
    EXPECT_EQ(out.polish.model, c.model) << c.name;
    EXPECT_EQ(asked, std::vector<std::string>{c.assistant ? "anthropic" : "openai"}) << c.name;
    const auto logged = cap.of("vorbellix_lib::meeting");
    ASSERT_EQ(logged.size(), static_cast<std::size_t>(c.logs)) << c.name;
    if (c.logs) {
      EXPECT_EQ(logged[0].message, asked[0] + " has no API key or is signed out; the Notetaker uses the AI cleanup model");
    }
  }
}

TEST(NotetakerModel, AHalfSetPairLeavesTheCopyUnchanged) {
  settings::Settings s;
  s.polish.provider = "groq";
  s.polish.model = "clean";
  s.notetaker.summary_provider = "openai";
  core::log::Capture cap;
  bool asked = false;
  const auto out = session::notetaker_llm_settings(s, false, [&](std::string_view) { return asked = true; });
  EXPECT_EQ(out, s);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(cap.records().empty());
}

}  // namespace
}  // namespace vorbellix::meeting
