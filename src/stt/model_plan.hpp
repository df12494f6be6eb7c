#pragma once
// The model plan of this machine: which local speech engines are installed and in what order of
// preference, the user's per-language pins, the languages to expect, the classifier when it is
// downloaded, and the memory facts that let an engine give way. Built fresh for every decision from the
// settings and the models folder; a plain value, except the classifier handle and the local engines,
// which every plan of one SpeechEngines shares.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/registry.hpp"
#include "settings/settings.hpp"
#include "stt/engine_choice.hpp"
#include "stt/langid.hpp"
#include "stt/speech_engines.hpp"

namespace vorbellix::stt {

using models::registry::CatalogModel;

struct LanguageOverride {
  std::string language;  // a base code
  EngineChoice choice = EngineChoice::Whisper;
  // The downloaded model the pin named; none when it named an engine word or a model not downloaded.
  const CatalogModel* model = nullptr;
  bool operator==(const LanguageOverride&) const = default;
};

struct ModelPlan {
  std::vector<std::pair<EngineChoice, const CatalogModel*>> engines;
  std::vector<LanguageOverride> overrides;
  std::vector<std::string> languages;
  std::shared_ptr<LangIdHandle> langid;
  // The cache slots and residency the plan's engines come from and are kept resident in.
  std::shared_ptr<local::LocalEngines> local_engines;
  std::uint32_t text_model_mb = 0;
  bool fresh_engines = false;
  bool english_profile = false;  // the "fast" English profile
  bool auto_detect = true;
  std::uint8_t memory_class = 1;
  // No dictation is offered another engine for its language.
  bool routing_offer_off = false;
};

// The downloaded entries of the catalog in catalog order, without the speech models this build
// cannot run (`local::runs_here`).
std::vector<const CatalogModel*> installed_models();

// The text for a dictation in `language` that no local engine can take: it names the catalog model
// this build runs for the language, or says that none does.
std::string no_local_engine_message(std::string_view language);

// The plan from the settings, the models on disk and this machine's memory, over `speech`'s engines
// and classifier slot.
ModelPlan plan_models(SpeechEngines& speech, const settings::Settings& settings);
// The same with the installed memory given (none: it could not be read).
ModelPlan plan_models(SpeechEngines& speech, const settings::Settings& settings,
                      std::optional<std::uint64_t> memory_bytes);

// Engines and pins from the speech settings and the installed entries; `text_model_mb` stays 0 and
// `local_engines` empty.
ModelPlan models_for_languages(const settings::Stt& stt, const std::vector<const CatalogModel*>& installed,
                               std::uint8_t memory_class, std::vector<std::string> languages,
                               std::shared_ptr<LangIdHandle> langid);

// The memory of the local text model when clean-up runs on it, else 0.
std::uint32_t text_model_mb(const settings::Polish& polish);

}  // namespace vorbellix::stt
