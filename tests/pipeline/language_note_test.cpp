#include "pipeline/language_note.hpp"

#include <gtest/gtest.h>

#include "models/registry.hpp"
#include "stt/engine_choice.hpp"

namespace vorbellix::pipeline {
namespace {

using stt::EngineChoice;

session::Routing routing(session::LanguageDecision decision, EngineChoice used, EngineChoice preferred) {
  session::Routing r;
  r.decision = std::move(decision);
  r.engine_choice = {static_cast<std::uint8_t>(used), static_cast<std::uint8_t>(preferred)};
  return r;
}

TEST(LanguageNote, Kinds) {
  core::Guarded<std::set<std::string>> noted{"noted"};
  const auto* ultra = models::registry::find_model("parakeet-ultra");
  ASSERT_NE(ultra, nullptr);

  // Heard: every time, and the set is left alone.
  const auto heard = routing(session::Heard{"fr", 0.9f}, EngineChoice::Whisper, EngineChoice::Ultra);
  EXPECT_EQ(build_language_note(heard, noted), std::optional<LanguageNote>(HeardNote{"fr"}));
  EXPECT_EQ(build_language_note(heard, noted), std::optional<LanguageNote>(HeardNote{"fr"}));
  EXPECT_TRUE((*noted.lock())->empty());

  const auto fallback = routing(session::Confident{"de", 0.95f}, EngineChoice::Whisper, EngineChoice::Ultra);
  EXPECT_EQ(build_language_note(fallback, noted),
            std::optional<LanguageNote>(FallbackNote{"de", "Whisper", "Parakeet Ultra", "parakeet-ultra", ultra->size_bytes()}));
  EXPECT_EQ(build_language_note(fallback, noted), std::nullopt);  // once per language

  // No preferred model: no note, but the language counts as noted.
  const auto small = routing(session::Fixed{"es"}, EngineChoice::Whisper, EngineChoice::WhisperkitSmall);
  EXPECT_EQ(build_language_note(small, noted), std::nullopt);
  EXPECT_TRUE((*noted.lock())->contains("es"));

  EXPECT_EQ(build_language_note(routing(session::Fixed{"it"}, EngineChoice::Ultra, EngineChoice::Ultra), noted),
            std::nullopt);
  EXPECT_EQ(build_language_note(std::nullopt, noted), std::nullopt);  // a named engine
  EXPECT_EQ(engine_display_name(255), "another engine");
}

TEST(LanguageNote, Payloads) {
  EXPECT_EQ(core::json::compact(language_note_json(HeardNote{"fr"})), R"({"kind":"heard","language":"fr"})");
  EXPECT_EQ(core::json::compact(language_note_json(FallbackNote{"de", "Whisper", "Parakeet Ultra", "parakeet-ultra", 12})),
            R"({"kind":"fallback","language":"de","engine":"Whisper","best":"Parakeet Ultra","best_model_id":"parakeet-ultra","best_size_bytes":12})");
  EXPECT_EQ(core::json::compact(language_note_json(GaveWayNote{"ja", "Qwen3-ASR", 2048})),
            R"({"kind":"gave_way","language":"ja","engine":"Qwen3-ASR","text_model_mb":2048})");
}

}  // namespace
}  // namespace vorbellix::pipeline
