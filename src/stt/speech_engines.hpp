#pragma once
// The speech layer's state that lives as long as the process: the local engines (the family cache
// slots and the residency record), the language classifier's slot, the engines registered under
// ids of their own and the voice model. The composition root makes one and hands it down (the
// application's sits in the pipeline's SharedState); tests make one per case. Each member keeps its own lock, and none is taken
// under another.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "account/runtime_source.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "models/integrity.hpp"
#include "settings/settings.hpp"
#include "stt/engine.hpp"
#include "stt/langid.hpp"
#include "stt/local/residency.hpp"
#include "stt/voice.hpp"

namespace vorbellix::stt {

using EngineFactory = std::function<std::unique_ptr<SttEngine>(const settings::Settings&)>;

// Engines under ids of their own, by id (byte for byte).
struct ProviderTable {
  std::mutex mutex;
  std::map<std::string, EngineFactory, std::less<>> factories;
};

struct SpeechEngines {
  // `clock` is the application's: the local engines are timed on it.
  explicit SpeechEngines(std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>())
      : local(std::make_shared<local::LocalEngines>(std::move(clock), checked)) {}

  // The record of checked model files, written by every load of a speech model or the classifier
  // made through this state, one rewrite at a time.
  const std::shared_ptr<models::integrity::Record> checked = std::make_shared<models::integrity::Record>();
  // Shared with the plans and dispatchers made over them, which a task may keep past its caller.
  std::shared_ptr<local::LocalEngines> local;
  // The classifier every plan shares, so that one loaded model serves them all.
  core::Guarded<std::shared_ptr<LangIdHandle>> langid{"language identification"};
  ProviderTable providers;
  // The voice model, shared with the voice-model factories made over it, which the recordings may
  // keep past their caller.
  std::shared_ptr<VoiceModelSlot> voice = std::make_shared<VoiceModelSlot>();
  // The account runtime the cloud engines read their keys with, asked for at each request; the
  // application's reads its state's account. Empty (tests that store no key): no key is found.
  account::RuntimeSource keys;
};

}  // namespace vorbellix::stt
