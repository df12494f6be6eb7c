/*
 * Turns a finished dictation's language decision and engine pair into the note a user sees, and
 * checks the JSON that note becomes. A routing goes through build_language_note, which answers
 * with a heard, fallback or gave-way note or with nothing. Fallback and gave-way notes are held to
 * one per language by a guarded set that the caller keeps between calls, so the order of calls
 * inside a test decides what is expected.
 */
#include "pipeline/language_note.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "models/registry.hpp"
#include "stt/engine_choice.hpp"
#include "stt/model_plan.hpp"

namespace vorbellix::pipeline {
namespace {

using stt::EngineChoice;

// The choices are stored as raw bytes, the engine that ran first and the one the language would
// rather have second; swapping them would name the wrong engine in the note.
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

  // Whisper ran where Ultra was preferred, so the note carries both names plus the id and registry
  // size of the better model. That first call puts "de" in the set, which silences the second.
  const auto fallback = routing(session::Confident{"de", 0.95f}, EngineChoice::Whisper, EngineChoice::Ultra);
  EXPECT_EQ(build_language_note(fallback, noted),
            std::optional<LanguageNote>(FallbackNote{"de", "Whisper", "Parakeet Ultra", "parakeet-ultra", ultra->size_bytes()}));
  EXPECT_EQ(build_language_note(fallback, noted), std::nullopt);  // once per language

  // No preferred model: no note, but the language counts as noted.
  const auto small = routing(session::Fixed{"es"}, EngineChoice::Whisper, EngineChoice::WhisperkitSmall);
  EXPECT_EQ(build_language_note(small, noted), std::nullopt);
  EXPECT_TRUE((*noted.lock())->contains("es"));

  // The engine that ran is the preferred one, so there is nothing to suggest.
  EXPECT_EQ(build_language_note(routing(session::Fixed{"it"}, EngineChoice::Ultra, EngineChoice::Ultra), noted),
            std::nullopt);
  EXPECT_EQ(build_language_note(std::nullopt, noted), std::nullopt);  // a named engine
  // A number that matches no engine choice still yields words fit for a sentence.
  EXPECT_EQ(engine_display_name(255), "another engine");
}

// A large local text model makes the Qwen3-ASR model give way: the note names the engine the
// language could go to instead, and comes once per language like the model note.
TEST(LanguageNote, GaveWay) {
  stt::ModelPlan plan;
  plan.engines = {{EngineChoice::QwenQ8, models::registry::find_model("qwen3-asr-1.7b")},
                  {EngineChoice::Ultra, models::registry::find_model("parakeet-ultra")}};
  plan.memory_class = 0;
  plan.text_model_mb = 8000;
  // The plan is captured by reference, so a text model size written in the loop below reaches the
  // offer without building it again.
  const RoutingOfferFor offer = [&plan](std::string_view language) { return stt::routing_offer_for_language(plan, language); };
  struct Row {
    const char* name;
    session::Routing routing;
    std::uint32_t text_model_mb;
    std::optional<LanguageNote> note;
  } rows[] = {
      {"qwen gives way to parakeet", routing(session::Confident{"en", 0.9f}, EngineChoice::QwenQ8, EngineChoice::Ultra),
       8000, GaveWayNote{"en", "Parakeet Ultra", 8000}},
      {"the same language again", routing(session::Confident{"en", 0.9f}, EngineChoice::QwenQ8, EngineChoice::Ultra),
       8000, std::nullopt},
      {"a small text model: the model note instead",
       routing(session::Confident{"de", 0.9f}, EngineChoice::Whisper, EngineChoice::Ultra), 3000,
       FallbackNote{"de", "Whisper", "Parakeet Ultra", "parakeet-ultra",
                    models::registry::find_model("parakeet-ultra")->size_bytes()}},
  };
  // One set serves the rows in order: "en" is silent in the second row because the first noted it,
  // while "de" in the third is still new.
  core::Guarded<std::set<std::string>> noted{"noted"};
  for (const auto& r : rows) {
    plan.text_model_mb = r.text_model_mb;
    EXPECT_EQ(build_language_note(r.routing, noted, offer), r.note) << r.name;
  }
  EXPECT_EQ(core::json::compact(language_note_json(GaveWayNote{"en", "Parakeet Ultra", 8000})),
            R"({"kind":"gave_way","language":"en","engine":"Parakeet Ultra","text_model_mb":8000})");
}

// Strings are compared whole, so key order counts too. The size is taken from the note itself, as
// the invented 12 shows.
TEST(LanguageNote, Payloads) {
  EXPECT_EQ(core::json::compact(language_note_json(HeardNote{"fr"})), R"({"kind":"heard","language":"fr"})");
  EXPECT_EQ(core::json::compact(language_note_json(FallbackNote{"de", "Whisper", "Parakeet Ultra", "parakeet-ultra", 12})),
            R"({"kind":"fallback","language":"de","engine":"Whisper","best":"Parakeet Ultra","best_model_id":"parakeet-ultra","best_size_bytes":12})");
  EXPECT_EQ(core::json::compact(language_note_json(GaveWayNote{"ja", "Qwen3-ASR", 2048})),
            R"({"kind":"gave_way","language":"ja","engine":"Qwen3-ASR","text_model_mb":2048})");
}

}  // namespace
}  // namespace vorbellix::pipeline
