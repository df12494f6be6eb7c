#pragma once
// The settings and speech route of one dictation: models the user chose that cannot run here are
// replaced, for this piece of work only, by downloaded ones; the translate transform of the
// translate shortcut; the languages the dictation should expect.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/runtime_source.hpp"
#include "db/connection.hpp"
#include "pipeline/session.hpp"
#include "settings/settings.hpp"
#include "stt/engine.hpp"
#include "stt/model_plan.hpp"

namespace vorbellix::pipeline {

// Why the configured provider cannot run; its display text is its name.
enum class FallbackReason : std::uint8_t { NotDownloaded, NoKey, NotOnThisMac };
std::string_view fallback_reason_name(FallbackReason reason);

// A downloaded local model as the provider check sees it.
struct LocalModel {
  std::string id;
  std::string family_provider;  // "local.whisper", "local.parakeet" or "local.qwen"
};

struct ProviderAvailability {
  std::vector<LocalModel> downloaded;  // speech models, in catalog order
  std::function<bool(std::string_view provider_id)> has_key;
};

struct SpeechFallback {
  std::string provider;
  std::string model;
  FallbackReason reason = FallbackReason::NotDownloaded;
  bool operator==(const SpeechFallback&) const = default;
};

// None when the configured speech provider can run (or when nothing downloaded could stand in).
std::optional<SpeechFallback> speech_provider_fallback(const settings::Stt& stt, const ProviderAvailability& available);

// One replacement made for one piece of work.
struct ModelSubstitution {
  enum class Kind : std::uint8_t { Speech = 0, Cleanup = 1 };
  std::string from_name;
  std::string to_name;
  Kind kind = Kind::Speech;
  FallbackReason reason = FallbackReason::NotDownloaded;
  bool operator==(const ModelSubstitution&) const = default;
};

// "Using {to} on this Mac — {from} is not downloaded", "... has no API key", or
// "Using {to} — {from} is not available on this Mac".
std::string fallback_notice(const ModelSubstitution& substitution);

// The speech route of one dictation through the automatic provider: the model plan for this machine
// with the languages to expect (primary first) in place of the plan's own, and the language signals
// the router weighs.
struct SpeechRoute {
  stt::ModelPlan auto_route;
  std::optional<std::string> previous_language;
  std::optional<std::string> keyboard_language;
  std::optional<std::string> dictation_language;

  const std::vector<std::string>& languages() const { return auto_route.languages; }
};

// The settings of one piece of work with unusable models replaced, and the replacements made
// (speech first, then clean-up; at most one of each). The saved settings are never changed.
struct EffectiveSettings {
  settings::Settings settings;
  std::vector<ModelSubstitution> substitutions;
};

// The downloaded local models (from the catalog) and a key test that asks the keychain, with the
// runtime `keys` hands out at each test.
ProviderAvailability provider_context(const account::RuntimeSource& keys);
// Local text models downloaded, in catalog order (id, catalog name).
struct TextModel {
  std::string id;
  std::string name;
};

// What is downloaded, from one look at the catalog's files: the availability (with the keychain's
// key test) and the local text models.
struct DownloadedNow {
  ProviderAvailability available;
  std::vector<TextModel> text_models;
};
DownloadedNow downloaded_now(const account::RuntimeSource& keys);

EffectiveSettings effective_settings(const settings::Settings& settings, const ProviderAvailability& available,
                                     const std::vector<TextModel>& text_models);
// The same over what is downloaded now, the keys read with the runtime `keys` hands out.
EffectiveSettings effective_settings(const account::RuntimeSource& keys, const settings::Settings& settings);

// Without an automatic route: the one engine that takes the dictation (from `speech`'s engines), or
// the sentence that says why there is none.
using EngineOrMessage = std::variant<std::shared_ptr<stt::SttEngine>, std::string>;
EngineOrMessage no_speech_engine_message(stt::SpeechEngines& speech, const settings::Settings& settings,
                                         const std::optional<std::string>& language, const ProviderAvailability& available);

// The transient transform of the translate shortcut; none when the code is not a translate target.
std::optional<settings::Transform> translate_to_mode(std::string_view code);

// The newest confidently recognised language of the history; none for none.
[[nodiscard]] core::Result<std::optional<std::string>, std::string> last_confident_language(db::Connection& conn);
// Among the newest 200 entries, the languages used at least 3 times, most used first (ties: most
// recent first), at most 3; empty on any failure.
std::vector<std::string> recent_history_languages(db::Connection& conn);

struct SharedState;

// The plan of this machine with the languages to expect from the pinned ones, the recent ones and
// the hint; none unless the speech provider is "local.auto".
std::optional<stt::ModelPlan> plan_auto_route(stt::SpeechEngines& speech, const settings::Settings& settings,
                                              const std::vector<std::string>& recent,
                                              const std::optional<std::string>& hint);

// The automatic route of a dictation with these (effective) settings; none for any other provider
// and for a plan of Whisper models only, which take the single-engine way.
std::optional<SpeechRoute> plan_speech_route(SharedState& state, const settings::Settings& settings);

// The session request of the route's language decision before any of the recording is
// transcribed: the route's languages, signals and read-ahead language, the settings (the caller
// keeps them alive) and the mode's language.
session::TranscriptionRequest route_decision_request(const SpeechRoute& route, const settings::Settings& settings,
                                                     const std::optional<std::string>& mode_language);

// The history's recent languages and, after them, the recent language hint when it is not among
// them; empty on any failure.
std::vector<std::string> recent_languages(SharedState& state);

// The keyboard's language noted at key-down when it is the recent language hint (else the first
// recent language) and the Whisper priming table has a sentence for it.
std::optional<std::string> confirmed_keyboard_language(SharedState& state, const std::vector<std::string>& recent);

}  // namespace vorbellix::pipeline
