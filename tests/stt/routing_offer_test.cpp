/*
 * Checks when the user is offered a different engine because a large text model shares the
 * machine's memory, and how that offer is packed into one 64-bit number. Each plan is built by
 * hand from catalog entries, so neither disk nor settings play a part. routing_offer_for_language
 * reads the plan for one language tag and returns either an offer or none().
 */
#include "stt/routing_offer.hpp"

#include <gtest/gtest.h>

#include "models/registry.hpp"

namespace vorbellix::stt {
namespace {

using enum EngineChoice;

ModelPlan offer_plan(std::initializer_list<EngineChoice> engines, std::uint8_t memory_class, std::uint32_t text_model_mb,
                  std::vector<LanguageOverride> overrides = {}, bool off = false) {
  ModelPlan plan;
  for (const EngineChoice c : engines) {
    // The last branch catches every other choice, so an engine added to EngineChoice would
    // silently get the whisper-small entry until it has a branch here.
    const char* id = c == QwenQ8   ? "qwen3-asr-1.7b"
                     : c == QwenQ5 ? "qwen3-asr-1.7b-q5"
                     : c == Ultra  ? "parakeet-ultra"
                                   : "whisper-small";
    plan.engines.emplace_back(c, models::registry::find_model(id));
  }
  plan.memory_class = memory_class;
  plan.text_model_mb = text_model_mb;
  plan.overrides = std::move(overrides);
  plan.routing_offer_off = off;
  return plan;
}

TEST(RoutingOffer, PacksItsThreeParts) {
  // 255 in the byte at bit 40 marks the absence of a proposal, so no engine may take that value.
  EXPECT_EQ(RoutingOffer::none().packed(), std::uint64_t{255} << 40);
  EXPECT_FALSE(RoutingOffer::none().has_offer());
  EXPECT_EQ(RoutingOffer::none().proposed(), std::nullopt);
  const RoutingOffer offer = RoutingOffer::of(8000, QwenQ5, Ultra);
  // The megabytes fill the low 32 bits, the current engine starts at bit 32 and the proposed one
  // at bit 40. Reordering EngineChoice would change these numbers.
  EXPECT_EQ(offer.packed(), 8000u | (std::uint64_t{1} << 32) | (std::uint64_t{2} << 40));
  EXPECT_TRUE(offer.has_offer());
  EXPECT_EQ(offer.text_model_mb(), 8000u);
  EXPECT_EQ(offer.current(), QwenQ5);
  EXPECT_EQ(offer.proposed(), Ultra);
}

TEST(RoutingOfferForLanguage, Table) {
  struct Row {
    const char* name;
    ModelPlan plan;
    const char* tag;
    RoutingOffer expected;
  };
  // Memory class 0 stands for a small machine and 2 for a roomy one. An offer needs a text model
  // above 4000 MB, Qwen as the engine in use and another engine to move to. The pin on "en" also
  // covers "en-US".
  const std::vector<Row> rows = {
      {"a small clean-up model gives no offer", offer_plan({QwenQ8, Ultra, Whisper}, 0, 3000), "en", RoutingOffer::none()},
      {"4000 MB is not large", offer_plan({QwenQ8, Ultra, Whisper}, 0, 4000), "en", RoutingOffer::none()},
      {"the offer switched off", offer_plan({QwenQ8, Ultra, Whisper}, 0, 8000, {}, true), "en", RoutingOffer::none()},
      {"a qwen-q5 pin gives no offer", offer_plan({QwenQ8, QwenQ5, Ultra, Whisper}, 0, 8000, {{"en", QwenQ5, nullptr}}),
       "en-US", RoutingOffer::none()},
      {"a language whisper handles now", offer_plan({QwenQ8, Whisper}, 0, 8000), "ru", RoutingOffer::none()},
      {"qwen gives way on a small machine", offer_plan({QwenQ8, Ultra, Whisper}, 0, 8000), "en",
       RoutingOffer::of(8000, QwenQ8, Ultra)},
      {"the compact qwen in use", offer_plan({QwenQ5, Whisper}, 0, 6000), "ko", RoutingOffer::of(6000, QwenQ5, Whisper)},
      {"a roomy machine still proposes another engine, never the one in use", offer_plan({QwenQ8, Ultra}, 2, 8000), "en",
       RoutingOffer::of(8000, QwenQ8, Ultra)},
      {"no other engine installed", offer_plan({QwenQ8}, 2, 8000), "en", RoutingOffer::none()},
      {"nothing installed", offer_plan({}, 0, 8000), "en", RoutingOffer::none()},
  };
  for (const Row& row : rows) EXPECT_EQ(routing_offer_for_language(row.plan, row.tag), row.expected) << row.name;
}

}  // namespace
}  // namespace vorbellix::stt
