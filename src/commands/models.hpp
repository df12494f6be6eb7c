#pragma once
// The speech model commands of the web front end: the model list with its download and active
// state, one download at a time with its cancel, the running download's id, deleting a model, the
// free space of the models volume, the active speech model, and the pending free-model offer.
//
// Each takes the call's argument object and answers JSON, or one message text that the page shows
// unchanged. `download_model` blocks until its download ends; the dispatcher runs it as a task.
#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "core/guarded.hpp"
#include "core/json_fwd.hpp"
#include "models/download.hpp"
#include "models/registry.hpp"
#include "platform/shell.hpp"
#include "settings/running.hpp"
#include "stt/local/engine_cache.hpp"
#include "stt/local/residency.hpp"

namespace vorbellix::commands::model_commands {

using platform::PageAnswer;

// "local.whisper", "local.parakeet", "local.qwen" for the speech kinds; empty for the others.
std::string_view engine_provider_id(models::registry::ModelEngine engine);

struct Services {
  settings::RunningSettings running;
  // The engine the dictation pipeline transcribes with; emptied when the choice changes.
  core::Guarded<std::optional<stt::local::SpeechEngineSlot>>& engine;
  // The family cache slots, whose engine of a deleted model's file is unloaded.
  stt::local::EngineCache& cache;
  // The residency record of those engines: the engine the residency keeper keeps loaded follows the
  // chosen model. None: nothing follows it.
  stt::local::LocalEngines* local = nullptr;
  models::download::DownloadSlot& download;
  std::atomic<bool>& cancel;
  std::atomic<bool>& free_model_offer;
  models::download::Downloads& downloads;
  // Sends "model://progress" to the web views.
  models::download::Emit emit = {};
  // The catalog and its lookup; tests hand in a small catalog of their own.
  std::span<const models::registry::CatalogModel> catalog = models::registry::catalog();
  models::download::Lookup find = models::registry::find_model;
  models::download::FreeSpace free_space = models::download::available_space;
};

using Body = PageAnswer (*)(Services&, const core::json::Json& args);

[[nodiscard]] PageAnswer list_models(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer download_model(Services& svc, const core::json::Json& args);
// The listed models one after another, as download_model fetches one.
[[nodiscard]] PageAnswer download_bundle(Services& svc, const core::json::Json& args);
// The models meeting refinement needs, and the voice (speaker) model; neither takes the download slot.
[[nodiscard]] PageAnswer download_refine_models(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer download_voice_model(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer cancel_download(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer downloading_model(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer delete_model(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer available_disk_space(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer set_active_model(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer take_free_model_offer(Services& svc, const core::json::Json& args);

struct Named {
  std::string_view name;
  Body body;
};
// Every command above with its name.
std::span<const Named> speech_model_commands();

// One catalog row as the model list sends it.
core::json::OrderedJson model_row_json(const models::registry::CatalogModel& model, const settings::Settings& settings);

}  // namespace vorbellix::commands::model_commands
