#include "stt/routing_offer.hpp"

#include <algorithm>
#include <vector>

#include "stt/language_engines.hpp"

namespace vorbellix::stt {

namespace {

constexpr std::uint32_t kLargeTextModelMb = 4000;

bool installed(const ModelPlan& plan, EngineChoice choice) {
  return std::any_of(plan.engines.begin(), plan.engines.end(), [choice](const auto& e) { return e.first == choice; });
}

// The engine the language goes to now: the best recommended one that is installed, else the first
// installed one that recognises the language.
std::optional<EngineChoice> current_engine(const ModelPlan& plan, std::string_view tag, const LanguageRoute& route) {
  for (const EngineChoice choice : engine_preferences(tag, route))
    if (installed(plan, choice)) return choice;
  for (const auto& [choice, model] : plan.engines)
    if (engine_supports_language(choice, tag)) return choice;
  return std::nullopt;
}

}  // namespace

std::optional<EngineChoice> RoutingOffer::choice_at(int shift) const {
  const auto byte = static_cast<std::uint8_t>(packed_ >> shift);
  for (const EngineChoice choice : kEngineChoices)
    if (choice_byte(choice) == byte) return choice;
  return std::nullopt;
}

RoutingOffer routing_offer_for_language(const ModelPlan& plan, std::string_view tag) {
  if (plan.routing_offer_off || plan.text_model_mb <= kLargeTextModelMb) return RoutingOffer::none();
  const LanguageRoute route = route_for_language(plan, tag);
  if (route.pinned && is_qwen(*route.pinned)) return RoutingOffer::none();
  const std::optional<EngineChoice> current = current_engine(plan, tag, route);
  if (!current || !is_qwen(*current)) return RoutingOffer::none();
  // The engine in use is never proposed as its own replacement.
  const EngineChoice leave_out[] = {*current};
  const std::optional<EngineChoice> proposed = engine_for_language(plan, tag, leave_out).chosen;
  if (!proposed || *proposed == *current) return RoutingOffer::none();
  return RoutingOffer::of(plan.text_model_mb, *current, *proposed);
}

}  // namespace vorbellix::stt
