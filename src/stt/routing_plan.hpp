#pragma once
// The routing plan the settings screen shows: for each of the user's languages the engine dictation goes
// to now, the best one, the user's pin and the alternatives; the models to download to set this machine
// up; which languages each engine serves; free disk space and whether memory is low. Read-only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.hpp"
#include "models/download.hpp"
#include "stt/engine_choice.hpp"
#include "stt/language_engines.hpp"
#include "stt/model_plan.hpp"

namespace vorbellix::stt {

struct ChoiceInfo {
  EngineChoice engine = EngineChoice::Whisper;
  const CatalogModel* model = nullptr;
  bool installed = false;
  std::uint64_t size_bytes = 0;
};

struct GaveWay {
  ChoiceInfo engine;
  std::uint32_t text_model_mb = 0;
};

struct RouteRow {
  std::string language;
  std::optional<ChoiceInfo> engine;
  ChoiceInfo best;
  std::optional<EngineChoice> chosen;
  ChoiceInfo automatic;
  std::vector<ChoiceInfo> choices;
  std::optional<GaveWay> gave_way;
};

struct BundleRow {
  const CatalogModel* model = nullptr;
  std::vector<std::string> languages;
  std::uint64_t remaining_bytes = 0;
};

struct EngineRow {
  const CatalogModel* model = nullptr;
  std::vector<std::string> serves;
  bool serves_others = false;
  std::vector<std::string> used_for;
};

// One group of languages whose first candidate is the same choice.
struct LanguageGroup {
  EngineChoice choice = EngineChoice::Whisper;
  std::vector<std::string> languages;
};

// The model a choice is resolved to for a language; none for a whisperkit choice nothing serves.
std::optional<ChoiceInfo> model_for_choice(const ModelPlan& plan, EngineChoice choice, std::string_view language);
core::json::OrderedJson installed_model_json(const ChoiceInfo& info);

// The engine chosen for each language, computed once per language and shared by the rows below.
using LanguagePicks = std::vector<std::pair<std::string, EngineForLanguage>>;
LanguagePicks engine_picks(const ModelPlan& plan, const std::vector<std::string>& languages);

std::vector<RouteRow> routing_plan_languages(const ModelPlan& plan, const LanguagePicks& picks);
std::vector<LanguageGroup> routing_plan_groups(const ModelPlan& plan, const std::vector<std::string>& languages);
std::vector<BundleRow> routing_plan_bundle(const ModelPlan& plan, const std::vector<LanguageGroup>& groups);
// One row for each of qwen-q8, qwen-q5, ultra and whisper; "used_for" from the picks of the plan's languages.
std::vector<EngineRow> routing_plan_models(const ModelPlan& plan, const LanguagePicks& picks);

struct RoutingPlanInputs {
  std::optional<std::vector<std::string>> languages;  // the command's argument, over the pinned ones
  std::vector<std::string> recent_languages;
  std::optional<std::string> hint;
  std::optional<std::uint64_t> memory_bytes;
  models::download::FreeSpace free_space = models::download::available_space;
};

// The whole answer of the `routing_plan` command.
core::json::OrderedJson routing_plan(const settings::Settings& settings, const RoutingPlanInputs& inputs);

}  // namespace vorbellix::stt
