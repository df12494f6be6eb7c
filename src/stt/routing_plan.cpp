/*
 * Turns a model plan and the settings into the JSON answer of a routing plan: one route for each
 * language, the models to have on disk, and the languages each engine serves. routing_plan fills
 * the plan, computes the engine picks once and hands them to the rows by language and by engine,
 * while languages sharing a first candidate are grouped and become the bundle. The row builders
 * read the plan without changing it and return plain structs, which are made into JSON last. The
 * front of a candidate list is treated as the best engine throughout.
 */
#include "stt/routing_plan.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "models/languages.hpp"
#include "stt/route.hpp"

namespace vorbellix::stt {

namespace {

namespace reg = models::registry;
using core::json::OrderedJson;
using enum EngineChoice;

constexpr std::string_view kLangIdModel = "lang-id-voxlingua107-ecapa";
// The order here is the order of the "models" array in the answer. The WhisperKit choices stay
// out: default_model has nothing for them, and routing_plan reads row.model for each row.
constexpr std::array<EngineChoice, 4> kModelRows{QwenQ8, QwenQ5, Ultra, Whisper};

// The last resort when no installed model matches, so a row can still show the id, name and size
// of a model that has yet to be downloaded.
const CatalogModel* default_model(EngineChoice choice) {
  switch (choice) {
    case QwenQ8: return reg::find_model("qwen3-asr-1.7b");
    case QwenQ5: return reg::find_model("qwen3-asr-1.7b-q5");
    case Ultra: return reg::find_model("parakeet-ultra");
    case Whisper: return reg::find_model("whisper-large-v3-turbo");
    case WhisperkitTurbo:
    case WhisperkitSmall: return nullptr;
  }
  return nullptr;
}

// The installed model for the choice and the language, else for the choice alone, else its default.
const CatalogModel* serving_model(const ModelPlan& plan, EngineChoice choice, std::string_view language) {
  // With an empty language, which routing_plan_models passes, this lookup and the next are the
  // same call.
  if (const auto* m = engine_by_choice(plan, choice, language)) return m;
  if (const auto* m = engine_by_choice(plan, choice, {})) return m;
  return default_model(choice);
}

// The remaining choices keep their order, so front() is still the best of what is left.
void drop_qwen(std::vector<EngineChoice>& list) { std::erase_if(list, is_qwen); }

// Qwen3-ASR is passed over for memory on this plan whatever the pin.
bool memory_is_tight(const ModelPlan& plan) { return qwen_gives_way(plan, std::nullopt); }

OrderedJson texts(const std::vector<std::string>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// A missing engine, pin or gave_way is written as null instead of being left out, so each route
// has the same keys.
OrderedJson route_json(const RouteRow& row) {
  OrderedJson out = OrderedJson::object();
  out["language"] = row.language;
  out["engine"] = row.engine ? installed_model_json(*row.engine) : OrderedJson(nullptr);
  out["best"] = installed_model_json(row.best);
  out["chosen"] = row.chosen ? OrderedJson(std::string(engine_choice_id(*row.chosen))) : OrderedJson(nullptr);
  out["automatic"] = installed_model_json(row.automatic);
  OrderedJson choices = OrderedJson::array();
  for (const auto& c : row.choices) choices.push_back(installed_model_json(c));
  out["choices"] = std::move(choices);
  if (row.gave_way) {
    OrderedJson gave = OrderedJson::object();
    gave["engine"] = installed_model_json(row.gave_way->engine);
    gave["text_model_mb"] = row.gave_way->text_model_mb;
    out["gave_way"] = std::move(gave);
  } else {
    out["gave_way"] = nullptr;
  }
  return out;
}

}  // namespace

std::optional<ChoiceInfo> model_for_choice(const ModelPlan& plan, EngineChoice choice, std::string_view language) {
  ChoiceInfo info{choice, engine_by_choice(plan, choice, language), false, 0};
  // Set before the fallbacks below, so it tells only whether a model serves this very language. A
  // model found for the choice alone, or the default one, is returned with installed false.
  info.installed = info.model != nullptr;
  if (info.model == nullptr) info.model = engine_by_choice(plan, choice, {});
  if (info.model == nullptr) info.model = default_model(choice);
  // A ChoiceInfo that leaves here has a model, and installed_model_json depends on that when it
  // reads the id and name.
  if (info.model == nullptr) return std::nullopt;
  info.size_bytes = info.model->size_bytes();
  return info;
}

OrderedJson installed_model_json(const ChoiceInfo& info) {
  OrderedJson out = OrderedJson::object();
  out["engine"] = std::string(engine_choice_id(info.engine));
  out["model_id"] = std::string(info.model->id);
  out["model_name"] = std::string(info.model->name);
  out["installed"] = info.installed;
  out["size_bytes"] = info.size_bytes;
  return out;
}

LanguagePicks engine_picks(const ModelPlan& plan, const std::vector<std::string>& languages) {
  LanguagePicks picks;
  for (const std::string& language : languages) picks.emplace_back(language, engine_for_language(plan, language));
  return picks;
}

std::vector<RouteRow> routing_plan_languages(const ModelPlan& plan, const LanguagePicks& picks) {
  std::vector<RouteRow> rows;
  for (const auto& [language, pick] : picks) {
    const LanguageRoute route = route_for_language(plan, language);
    // Judged with the pin, for the pinned list; the automatic list below is judged without it
    // through memory_is_tight. The two answers can differ for one language.
    const bool low = qwen_gives_way(plan, route.pinned);

    const std::vector<EngineChoice> with_pin_all = candidate_engines(plan, language, true);
    // Trimmed as a copy, because the untrimmed list is needed further down to see whether Qwen
    // stood first before it was dropped.
    std::vector<EngineChoice> with_pin = with_pin_all;
    if (low) drop_qwen(with_pin);
    if (with_pin.empty()) continue;
    const auto best = model_for_choice(plan, with_pin.front(), language);
    if (!best) continue;

    const std::vector<EngineChoice> without_pin_all = candidate_engines(plan, language, false);
    std::vector<EngineChoice> without_pin = without_pin_all;
    if (memory_is_tight(plan)) drop_qwen(without_pin);
    if (without_pin.empty()) continue;
    const auto automatic = model_for_choice(plan, without_pin.front(), language);
    if (!automatic) continue;

    RouteRow row{language, std::nullopt, *best, route.pinned, *automatic, {}, std::nullopt};
    // Filled only when dropping Qwen changed the winner. With {QwenQ8, Ultra, Whisper} and low
    // true, best is Ultra and gave_way names QwenQ8; with {Ultra, QwenQ8}, Ultra is best either
    // way and gave_way stays empty.
    if (!with_pin_all.empty() && is_qwen(with_pin_all.front()) && low) {
      if (auto info = model_for_choice(plan, with_pin_all.front(), language))
        row.gave_way = GaveWay{*info, plan.text_model_mb};
    }
    if (pick.chosen)
      row.engine = model_for_choice(plan, *pick.chosen, language);
    // Of the two Qwen sizes only the one that suits the memory is offered when neither is
    // installed: in class 0 QwenQ5 is listed and QwenQ8 skipped, in class 2 the reverse. An
    // installed one is listed regardless.
    const EngineChoice suited = plan.memory_class == 0 ? QwenQ5 : QwenQ8;
    // Walks the untrimmed list, so a Qwen choice dropped for memory still appears among the
    // alternatives.
    for (const EngineChoice choice : without_pin_all) {
      const auto info = model_for_choice(plan, choice, language);
      if (!info) continue;
      if (is_qwen(choice) && choice != suited && !info->installed) continue;
      row.choices.push_back(*info);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<LanguageGroup> routing_plan_groups(const ModelPlan& plan, const std::vector<std::string>& languages) {
  std::vector<LanguageGroup> groups;
  std::vector<std::string> seen;
  for (const std::string& tag : languages) {
    auto base = reg::base_language(tag);
    if (!base || std::find(seen.begin(), seen.end(), *base) != seen.end()) continue;
    // Noted before the candidates are checked, so a second tag with the same base is skipped even
    // when the first produced no group.
    seen.push_back(*base);
    std::vector<EngineChoice> candidates = candidate_engines(plan, *base, true);
    if (qwen_gives_way(plan, route_for_language(plan, *base).pinned)) drop_qwen(candidates);
    if (candidates.empty()) continue;
    // Groups stand in the order their choice first appears, and each is created with one language.
    // If en and de lead with Ultra and ja with QwenQ8, the result is Ultra with en and de, then
    // QwenQ8 with ja.
    const auto it = std::find_if(groups.begin(), groups.end(),
                                 [&](const LanguageGroup& g) { return g.choice == candidates.front(); });
    if (it == groups.end())
      groups.push_back(LanguageGroup{candidates.front(), {*base}});
    else
      it->languages.push_back(*base);
  }
  return groups;
}

std::vector<BundleRow> routing_plan_bundle(const ModelPlan& plan, const std::vector<LanguageGroup>& groups) {
  std::vector<BundleRow> rows;
  // The classifier's row comes first and has no languages, since it belongs to no group.
  if (const CatalogModel* langid = reg::find_model(kLangIdModel))
    rows.push_back(BundleRow{langid, {}, models::download::model_files_status(*langid)});
  for (const LanguageGroup& group : groups) {
    // The first language stands for the whole group when the model is looked up; front() is valid
    // because routing_plan_groups makes no empty group.
    const CatalogModel* model = serving_model(plan, group.choice, group.languages.front());
    if (model == nullptr) continue;
    rows.push_back(BundleRow{model, group.languages, models::download::model_files_status(*model)});
  }
  return rows;
}

std::vector<EngineRow> routing_plan_models(const ModelPlan& plan, const LanguagePicks& picks) {
  std::vector<EngineRow> rows;
  for (const EngineChoice choice : kModelRows) {
    EngineRow row{serving_model(plan, choice, {}), {}, choice == Whisper, {}};
    for (std::string_view language : route::kHeardLanguages) {
      // Neither the pin nor the memory check applies here, so Qwen can be shown as serving a
      // language whose route gives way to another engine.
      const auto candidates = candidate_engines(plan, language, false);
      if (!candidates.empty() && candidates.front() == choice) row.serves.emplace_back(language);
    }
    for (const auto& [language, pick] : picks) {
      // Both conditions are needed: a language whose pick is this choice but resolves to another
      // model than the row's is not counted as using it.
      if (pick.chosen == choice && engine_by_choice(plan, choice, language) == row.model) row.used_for.push_back(language);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

OrderedJson routing_plan(const settings::Settings& settings, const RoutingPlanInputs& inputs) {
  // A list that is present but empty still replaces the languages of the settings.
  const std::vector<std::string>& pinned = inputs.languages ? *inputs.languages : settings.stt.languages;
  ModelPlan plan = models_for_languages(settings.stt, installed_models(), reg::memory_class(inputs.memory_bytes),
                                        {}, nullptr);
  // Both fields must be set before any rows are built: text_model_mb is copied into gave_way, and
  // the languages drive the set, the picks and the groups.
  plan.text_model_mb = text_model_mb(settings.polish);
  plan.languages = reg::effective_languages(pinned, inputs.recent_languages, inputs.hint);

  OrderedJson out = OrderedJson::object();
  out["set"] = texts(plan.languages);
  OrderedJson routes = OrderedJson::array();
  const LanguagePicks picks = engine_picks(plan, plan.languages);
  for (const RouteRow& row : routing_plan_languages(plan, picks)) routes.push_back(route_json(row));
  out["routes"] = std::move(routes);
  OrderedJson bundle = OrderedJson::array();
  for (const BundleRow& row : routing_plan_bundle(plan, routing_plan_groups(plan, plan.languages))) {
    OrderedJson b = OrderedJson::object();
    b["model_id"] = std::string(row.model->id);
    b["name"] = std::string(row.model->name);
    b["languages"] = texts(row.languages);
    b["size_bytes"] = row.model->size_bytes();
    b["remaining_bytes"] = row.remaining_bytes;
    b["downloaded"] = row.remaining_bytes == 0;
    bundle.push_back(std::move(b));
  }
  out["bundle"] = std::move(bundle);
  OrderedJson engines = OrderedJson::array();
  for (const EngineRow& row : routing_plan_models(plan, picks)) {
    OrderedJson e = OrderedJson::object();
    e["model_id"] = std::string(row.model->id);
    e["serves"] = texts(row.serves);
    e["serves_others"] = row.serves_others;
    e["used_for"] = texts(row.used_for);
    engines.push_back(std::move(e));
  }
  out["models"] = std::move(engines);
  out["low_memory"] = plan.memory_class == 0;
  // Without a callback an error stands in for the answer, so free_bytes becomes null just as when
  // the query itself fails.
  const auto free = inputs.free_space ? inputs.free_space(reg::models_root())
                                      : std::expected<std::uint64_t, std::error_code>(std::unexpected(std::error_code()));
  out["free_bytes"] = free ? OrderedJson(*free) : OrderedJson(nullptr);
  out["margin_bytes"] = models::download::kSpaceMargin;
  return out;
}

}  // namespace vorbellix::stt
