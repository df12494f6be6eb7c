/*
 * Decides which speech engine handles a language, then finds the model and engine for that
 * decision. A table of preferences per base language is adjusted by memory class, the English
 * profile and any override, and `engine_for_language` matches the result against the engines in
 * the plan. `engine_by_choice` turns a choice into a catalog model, from which the engine is
 * obtained through the plan's cache. `PlanRouter` forwards to these functions with its own plan.
 * The only state kept here is a counter of decisions and a flag that limits one log message to a
 * single appearance.
 */
#include "stt/language_engines.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "core/log.hpp"
#include "stt/local/dispatcher.hpp"
#include "stt/local/model_engines.hpp"
#include "text/case.hpp"
#include "text/white_space.hpp"

namespace vorbellix::stt {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::stt::language_engines";
constexpr std::uint32_t kLargeTextModelMb = 4000;

using enum EngineChoice;

// One language's engines, best first; `nullopt` fills up rows with fewer than three.
struct PreferenceRow {
  std::string_view language;
  std::array<std::optional<EngineChoice>, 3> order;
};
// "qwen-q8" stands for the Qwen3-ASR pair, which the memory class orders.
constexpr std::array<PreferenceRow, 17> kEnginePreferences{{
    {"en", {QwenQ8, Ultra, Whisper}},
    {"es", {Ultra, Whisper, QwenQ8}},
    {"ja", {Whisper, QwenQ8, std::nullopt}},
    {"de", {Ultra, Whisper, QwenQ8}},
    {"fr", {Ultra, QwenQ8, Whisper}},
    {"it", {Ultra, QwenQ8, Whisper}},
    {"pt", {Ultra, QwenQ8, Whisper}},
    {"ko", {QwenQ8, Whisper, std::nullopt}},
    {"ar", {QwenQ8, Whisper, std::nullopt}},
    {"tr", {Whisper, QwenQ8, std::nullopt}},
    {"ru", {Whisper, Ultra, QwenQ8}},
    {"pl", {Ultra, Whisper, std::nullopt}},
    {"zh", {QwenQ8, Whisper, std::nullopt}},
    {"nl", {Ultra, Whisper, QwenQ8}},
    {"uk", {Ultra, Whisper, std::nullopt}},
    {"hi", {QwenQ8, Whisper, std::nullopt}},
    {"*", {Whisper, std::nullopt, std::nullopt}},
}};

const PreferenceRow& preference_row(std::string_view base) {
  for (const PreferenceRow& row : kEnginePreferences)
    if (row.language == base) return row;
  // The fallback is taken by position, so the "*" row has to stay last in the table.
  return kEnginePreferences.back();
}

bool contains(std::span<const EngineChoice> list, EngineChoice choice) {
  return std::find(list.begin(), list.end(), choice) != list.end();
}

std::atomic<std::uint64_t> g_choices{0};

}  // namespace

std::uint64_t engine_choices_computed() { return g_choices.load(); }

// Shared by the whole process and handed out by reference, so a caller can also set it back.
std::atomic<bool>& qwen_gave_way_logged() {
  static std::atomic<bool> logged{false};
  return logged;
}

LanguageRoute route_for_language(const ModelPlan& plan, std::string_view tag) {
  LanguageRoute route{plan.english_profile, plan.memory_class, std::nullopt};
  const std::string_view base = text::base_language(tag);
  // The first override for the language wins. Only its choice is carried in the route;
  // `engine_by_choice` looks up its model later.
  for (const LanguageOverride& pin : plan.overrides) {
    if (pin.language == base) {
      route.pinned = pin.choice;
      break;
    }
  }
  return route;
}

// Builds the order in steps, each working on the result of the one before: table row, English
// profile, pin, Whisper as last resort, then a filter. "es" in memory class 0 without a pin gives
// Ultra, Whisper, QwenQ5, QwenQ8, less those that do not support the tag.
std::vector<EngineChoice> engine_preferences(std::string_view tag, const LanguageRoute& route) {
  const std::string_view base = text::base_language(tag);
  std::vector<EngineChoice> list;
  for (const auto& entry : preference_row(base).order) {
    if (!entry) continue;
    if (is_qwen(*entry)) {
      // Both Qwen sizes are listed either way; memory class 0 only puts the Q5 one first.
      const bool roomy = route.memory_class >= 1;
      list.push_back(roomy ? QwenQ8 : QwenQ5);
      list.push_back(roomy ? QwenQ5 : QwenQ8);
    } else {
      list.push_back(*entry);
    }
  }
  if (base == "en" && route.english_fast) {
    // Moves Ultra to the front and keeps the rest in order: QwenQ8, QwenQ5, Ultra, Whisper becomes
    // Ultra, QwenQ8, QwenQ5, Whisper.
    if (auto it = std::find(list.begin(), list.end(), Ultra); it != list.end()) std::rotate(list.begin(), it, it + 1);
  }
  // Comes after the English profile so that a pin beats it. The pin need not be in the language's
  // row, but the filter below still drops it when the engine does not support the tag.
  if (route.pinned) {
    std::erase(list, *route.pinned);
    list.insert(list.begin(), *route.pinned);
  }
  // Each row of the table already names Whisper, so this counts only for a row added without it;
  // the duplicate is removed below.
  list.push_back(Whisper);
  std::vector<EngineChoice> out;
  for (const EngineChoice choice : list)
    if (engine_supports_language(choice, tag) && !contains(out, choice)) out.push_back(choice);
  return out;
}

// The full preference order, whether or not the plan has those engines; without the pin it shows
// what would be preferred had no override been set.
std::vector<EngineChoice> candidate_engines(const ModelPlan& plan, std::string_view tag, bool with_pin) {
  LanguageRoute route = route_for_language(plan, tag);
  if (!with_pin) route.pinned.reset();
  return engine_preferences(tag, route);
}

// True only in memory class 0 with a text model above the limit: 5,000 MB gives way, exactly 4,000
// does not. A pin on either Qwen size keeps both in play for that language.
bool qwen_gives_way(const ModelPlan& plan, std::optional<EngineChoice> pinned) {
  return !(pinned && is_qwen(*pinned)) && plan.text_model_mb > kLargeTextModelMb && plan.memory_class == 0;
}

EngineForLanguage engine_for_language(const ModelPlan& plan, std::string_view tag,
                                      std::span<const EngineChoice> leave_out) {
  g_choices.fetch_add(1, std::memory_order_relaxed);
  const LanguageRoute route = route_for_language(plan, tag);
  const bool gives_way = qwen_gives_way(plan, route.pinned);
  // `gives_way` is tested first, so the flag is not used up by a call that logs nothing;
  // `exchange` lets a single thread through.
  if (gives_way && !qwen_gave_way_logged().exchange(true)) {
    core::log::info(kTarget,
                    "8 GB computer with a {} MB local text model: Qwen3-ASR gives way to the next engine for its "
                    "languages, unless chosen for one",
                    plan.text_model_mb);
  }
  std::vector<EngineChoice> available;
  for (const auto& [choice, model] : plan.engines) {
    if (contains(leave_out, choice) || (gives_way && is_qwen(choice))) continue;
    available.push_back(choice);
  }
  const std::vector<EngineChoice> preferences = engine_preferences(tag, route);
  EngineForLanguage out;
  for (const EngineChoice choice : preferences) {
    if (contains(available, choice)) {
      out.chosen = choice;
      break;
    }
  }
  // None of the preferred engines is available, so the first one in plan order that supports the
  // tag is taken, even if the language's row does not name it.
  if (!out.chosen) {
    for (const EngineChoice choice : available) {
      if (engine_supports_language(choice, tag)) {
        out.chosen = choice;
        break;
      }
    }
  }
  // `best` ignores what is available, left out or giving way, so it can differ from `chosen`: with
  // Qwen giving way for "en", it can still name Qwen while Ultra is chosen.
  if (!preferences.empty())
    out.best = preferences.front();
  else if (out.chosen)
    out.best = *out.chosen;
  return out;
}

// An override counts only when both its language and its choice match, and its own model then goes
// before the plan's. One without a model falls through to the plan's engines; null means neither
// has the choice.
const CatalogModel* engine_by_choice(const ModelPlan& plan, EngineChoice choice, std::string_view tag) {
  const std::string_view base = text::base_language(tag);
  for (const LanguageOverride& pin : plan.overrides) {
    if (pin.language == base && pin.choice == choice) {
      if (pin.model != nullptr) return pin.model;
      break;
    }
  }
  for (const auto& [installed, model] : plan.engines)
    if (installed == choice) return model;
  return nullptr;
}

std::shared_ptr<local::LocalEngine> engine_for_language_logged(const ModelPlan& plan, std::string_view tag) {
  const EngineForLanguage pick = engine_for_language(plan, tag);
  if (!pick.chosen) return nullptr;
  core::log::info(kTarget, "{} goes to {} (best: {})", tag, engine_choice_id(*pick.chosen), engine_choice_id(pick.best));
  const CatalogModel* model = engine_by_choice(plan, *pick.chosen, tag);
  if (model == nullptr) return nullptr;
  return local::engine_for_model(plan.local_engines->cache, *model, plan.fresh_engines);
}

// Takes the choice as given: language support and Qwen giving way are not checked again here, only
// that a model and an engine can be found.
std::unique_ptr<SttEngine> engine_for_choice(const ModelPlan& plan, EngineChoice choice, std::string_view tag) {
  const CatalogModel* model = engine_by_choice(plan, choice, tag);
  if (model == nullptr) return nullptr;
  auto engine = local::engine_for_model(plan.local_engines->cache, *model, plan.fresh_engines);
  if (!engine) return nullptr;
  return std::make_unique<local::LocalDispatcher>(plan.local_engines, std::move(engine));
}

std::optional<std::vector<local::whisper::SegmentRecord>> whisper_segments(const ModelPlan& plan, EngineChoice choice,
                                                                           std::string_view tag, std::string_view text) {
  if (choice != Whisper || plan.fresh_engines) return std::nullopt;
  const CatalogModel* model = engine_by_choice(plan, Whisper, tag);
  if (model == nullptr) return std::nullopt;
  const std::shared_ptr<local::LocalEngine> engine = local::make_local_engine(plan.local_engines->cache, *model);
  auto* whisper = dynamic_cast<local::WhisperEngine*>(engine.get());
  if (whisper == nullptr) return std::nullopt;
  auto g = whisper->last_result.lock();
  if (!g || !**g) return std::nullopt;
  // `last_result` may by now belong to another transcription, so its segments are handed out only
  // if its text equals the caller's trimmed text. They are copied while the lock is held.
  if ((**g)->text != text::trim(text)) return std::nullopt;
  return (**g)->segments;
}

// The `stt::` prefix is needed in these forwarders: inside the class the plain name finds the
// member, which hides the free function.
std::optional<LangIdResult> PlanRouter::identify_language(std::span<const float> samples) {
  return stt::identify_language(plan_, samples);
}
EngineForLanguage PlanRouter::engine_for_language(std::string_view tag, std::span<const EngineChoice> leave_out) {
  return stt::engine_for_language(plan_, tag, leave_out);
}
std::unique_ptr<SttEngine> PlanRouter::engine_for_choice(EngineChoice choice, std::string_view tag) {
  return stt::engine_for_choice(plan_, choice, tag);
}
std::optional<std::vector<local::whisper::SegmentRecord>> PlanRouter::whisper_segments(EngineChoice choice,
                                                                                       std::string_view tag,
                                                                                       std::string_view text) {
  return stt::whisper_segments(plan_, choice, tag, text);
}

}  // namespace vorbellix::stt
