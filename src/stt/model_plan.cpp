/*
 * Turns the speech settings and the downloaded models into a ModelPlan. plan_models gathers what
 * depends on the machine (models, memory class, classifier handle) and passes it to
 * models_for_languages, which builds the ordered engine list and the pins; plan_models then fills
 * in the remaining fields. Catalog entries travel as plain pointers that the plan does not own, so
 * they have to outlive it.
 */
#include "stt/model_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "models/languages.hpp"
#include "stt/local/model_engines.hpp"

namespace vorbellix::stt {

namespace {

namespace reg = models::registry;
using reg::ModelEngine;

constexpr std::string_view kLangIdModel = "lang-id-voxlingua107-ecapa";

const CatalogModel* installed_with_id(const std::vector<const CatalogModel*>& installed, std::string_view id) {
  const auto it = std::find_if(installed.begin(), installed.end(), [&](const CatalogModel* m) { return m->id == id; });
  return it == installed.end() ? nullptr : *it;
}

// A configured id may belong to a model of another engine. Checking the engine too keeps such a
// model out of the plan's Whisper row.
const CatalogModel* installed_whisper(const std::vector<const CatalogModel*>& installed, std::string_view id) {
  const CatalogModel* m = installed_with_id(installed, id);
  return m != nullptr && m->engine == ModelEngine::Whisper ? m : nullptr;
}

// The Whisper model of the plan: the configured one, the fallback one, else the first installed.
const CatalogModel* whisper_fallback(const settings::Stt& stt, const std::vector<const CatalogModel*>& installed) {
  if (const auto* m = installed_whisper(installed, stt.active_model)) return m;
  if (stt.fallback_model)
    if (const auto* m = installed_whisper(installed, *stt.fallback_model)) return m;
  for (const CatalogModel* m : installed)
    if (m->engine == ModelEngine::Whisper) return m;
  return nullptr;
}

// The choice a pinned catalog model stands for; none for a model that is no pin.
std::optional<EngineChoice> choice_of_model(const CatalogModel& model) {
  // Three ids stand for a choice of their own, while all models of the Whisper engine share one.
  // Which Whisper model was meant survives only in the override's `model` pointer.
  if (model.id == "parakeet-ultra") return EngineChoice::Ultra;
  if (model.id == "qwen3-asr-1.7b") return EngineChoice::QwenQ8;
  if (model.id == "qwen3-asr-1.7b-q5") return EngineChoice::QwenQ5;
  if (model.engine == ModelEngine::Whisper) return EngineChoice::Whisper;
  return std::nullopt;
}

std::optional<LanguageOverride> read_override(const std::string& key, const std::string& value,
                                              const std::vector<const CatalogModel*>& installed) {
  auto language = reg::base_language(key);
  if (!language) return std::nullopt;
  // The value is tried as a catalog id first and as an engine word second. "qwen3-asr-1.7b-q5"
  // gives QwenQ5 with a pointer to the model, or with a null pointer when it is not downloaded;
  // the pin is kept either way.
  if (const CatalogModel* model = reg::find_model(value)) {
    const auto choice = choice_of_model(*model);
    // A catalog model without a choice drops the pin here; its id is not tried as an engine word.
    if (!choice) return std::nullopt;
    return LanguageOverride{std::move(*language), *choice, installed_with_id(installed, model->id)};
  }
  const auto choice = parse_engine_choice(value);
  if (!choice) return std::nullopt;
  return LanguageOverride{std::move(*language), *choice, nullptr};
}

}  // namespace

ModelPlan models_for_languages(const settings::Stt& stt, const std::vector<const CatalogModel*>& installed,
                               std::uint8_t memory_class, std::vector<std::string> languages,
                               std::shared_ptr<LangIdHandle> langid) {
  ModelPlan plan;
  // Parakeet's ONNX form serves the Parakeet choice where its GGUF form is not installed.
  const CatalogModel* parakeet = installed_with_id(installed, "parakeet-ultra");
  if (parakeet == nullptr) parakeet = installed_with_id(installed, "parakeet-tdt-0.6b-v3");
  // The order of the rows is the order of preference in the plan, and rows without an installed
  // model are skipped. With only qwen3-asr-1.7b-q5 and a Whisper model installed, the plan lists
  // QwenQ5, then Whisper.
  const std::pair<EngineChoice, const CatalogModel*> rows[] = {
      {EngineChoice::QwenQ8, installed_with_id(installed, "qwen3-asr-1.7b")},
      {EngineChoice::QwenQ5, installed_with_id(installed, "qwen3-asr-1.7b-q5")},
      {EngineChoice::Ultra, parakeet},
      {EngineChoice::Whisper, whisper_fallback(stt, installed)},
  };
  for (const auto& row : rows)
    if (row.second != nullptr) plan.engines.push_back(row);
  // A pin that cannot be read is left out without an error, and the others still count.
  for (const auto& [key, value] : stt.engine_overrides)
    if (auto pin = read_override(key, value, installed)) plan.overrides.push_back(std::move(*pin));
  plan.languages = std::move(languages);
  plan.langid = std::move(langid);
  plan.english_profile = stt.english_profile == settings::EnglishProfile::Fast;
  plan.auto_detect = stt.auto_detect;
  plan.memory_class = memory_class;
  return plan;
}

std::uint32_t text_model_mb(const settings::Polish& polish) {
  // Clean-up that is off or runs on another provider needs no room for a local text model. A model
  // that cannot be picked counts as 0 too.
  if (!polish.enabled || polish.provider != "local.llama") return 0;
  const CatalogModel* model = reg::pick_local_text_model(polish.model);
  return model != nullptr ? model->ram_hint_mb : 0;
}

std::vector<const CatalogModel*> installed_models() {
  std::vector<const CatalogModel*> out = reg::downloaded_models();
  // The runs_here test applies to speech engines alone; other downloaded entries stay, whatever it
  // would answer.
  std::erase_if(out, [](const CatalogModel* m) { return reg::is_speech(m->engine) && !local::runs_here(*m); });
  return out;
}

std::string no_local_engine_message(std::string_view language) {
  // Without a separator find_first_of gives npos and substr keeps the whole code: "pt-BR" becomes
  // "pt", "de" stays "de".
  const std::string_view base = language.substr(0, language.find_first_of("_-"));
  for (const CatalogModel& m : reg::catalog()) {
    if (!local::could_run_here(m)) continue;
    // An empty language list sets no limit, so such a model fits any language. The first fitting
    // entry in catalog order is the one named.
    if (!m.languages.empty() && std::find(m.languages.begin(), m.languages.end(), base) == m.languages.end()) continue;
    return fmt::format("No speech model that runs on this computer is downloaded. Download {} in Settings", m.name);
  }
  return fmt::format(
      "No speech model that runs on this computer recognises this language ({}). Choose a cloud speech provider in "
      "Settings",
      language);
}

ModelPlan plan_models(SpeechEngines& speech, const settings::Settings& settings,
                      std::optional<std::uint64_t> memory_bytes) {
  const std::vector<const CatalogModel*> installed = installed_models();
  std::vector<std::string> languages = reg::effective_languages(settings.stt.languages, {}, std::nullopt);
  std::shared_ptr<LangIdHandle> langid;
  // Without the downloaded classifier the handle stays null, so users of the plan must expect
  // that. Otherwise it comes through the slot in `speech`, which outlasts this one plan.
  if (const CatalogModel* model = installed_with_id(installed, kLangIdModel))
    langid = shared_langid_handle(speech.langid, reg::model_path(*model), speech.checked);
  ModelPlan plan = models_for_languages(settings.stt, installed, reg::memory_class(memory_bytes), std::move(languages),
                                        std::move(langid));
  // Set only now, because models_for_languages returns a new plan and knows nothing of the
  // clean-up settings.
  plan.text_model_mb = text_model_mb(settings.polish);
  // "routing_offer" marks a set-up that is to be offered routing by language (moving on from a
  // single engine sets it, taking routing up clears it); only then is a dictation offered another
  // engine for its language.
  plan.routing_offer_off = !settings.stt.routing_offer;
  plan.local_engines = speech.local;
  return plan;
}

ModelPlan plan_models(SpeechEngines& speech, const settings::Settings& settings) {
  // The figure may be absent; the other overload accepts that and passes it on to the memory
  // class.
  return plan_models(speech, settings, reg::installed_memory());
}

}  // namespace vorbellix::stt
