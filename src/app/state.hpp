#pragma once
// AppState: the one process-wide state object. The set-up step builds it around the loaded
// settings and registers it with the shell's state registry; everything else fetches it by type
// through app_state. It lives until the process ends and is never rebuilt.
//
// Its members come in groups by owner, each opening with who writes it and under which lock; every
// member has its own lock (or is an atomic) and no lock covers the whole object. Where two
// members are taken one after the other the order is: `press.armed` then `press.capture` (stop), and
// `press.capture`, then `dictation.pipeline`, then `press.armed` (arming), each released before the next is taken.
// Counters are incremented with sequentially consistent read-modify-write; flags are stored with
// release and read with acquire ordering, or exchanged.
//
// Members whose types belong to subsystems that hold them as shared objects are kept as shared
// pointers (empty = none).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "account/runtime_source.hpp"
#include "app/memory_pressure.hpp"
#include "audio/output.hpp"
#include "calendar/clients.hpp"
#include "commands/applications.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/threads.hpp"
#include "db/connection.hpp"
#include "history/db.hpp"
#include "history/insights.hpp"
#include "llm/catalog/server.hpp"
#include "llm/cli/auth.hpp"
#include "llm/cli/run.hpp"
#include "llm/cli/status.hpp"
#include "llm/local/model_thread.hpp"
#include "llm/ollama.hpp"
#include "llm/providers.hpp"
#include "meeting/commands/meetings.hpp"
#include "permissions/probe.hpp"
#include "models/download.hpp"
#include "pipeline/shared_state.hpp"
#include "pipeline/state.hpp"
#include "secrets/store.hpp"
#include "settings/account.hpp"
#include "settings/settings.hpp"
#include "stt/local/engine_cache.hpp"
#include "sync/engine.hpp"
#include "sync/hub.hpp"
#include "sync/store.hpp"
#include "tray/snooze.hpp"

namespace vorbellix::account {
struct Runtime;
}
namespace vorbellix::platform {
class Shell;
}
namespace vorbellix::pipeline {
struct CaptureHandle;
struct ArmedPress;
struct PieceTask;
}  // namespace vorbellix::pipeline
namespace vorbellix::hotkey {
class HotkeyService;
}
namespace vorbellix::audio {
struct WarmStream;
}

namespace vorbellix::app {

// The full type name the registry reports for AppState.
inline constexpr std::string_view kAppStateTypeName = "vorbellix_lib::AppState";

// All fields are written by the model commands (downloads, the engine slot, the catalog) and the
// clean-up's free-model offer, each under its own lock or an atomic (the command-line agents'
// status keeps its own locks): the speech and language models.
struct ModelsGroup {
  // `clock` is the state's: the catalog fetcher reads the age of its saved copies on it.
  // `tools` is the record of the command-line agents' state that the dictation's clean-up reads.
  ModelsGroup(std::shared_ptr<const core::Clock> clock, std::shared_ptr<llm::cli::StatusCache> tools)
      : cli_auth(std::make_shared<llm::cli::auth::Auth>(std::move(tools), std::make_shared<llm::cli::SystemToolHost>())),
        catalog_fetcher(std::move(clock)) {}

  std::shared_ptr<std::atomic<bool>> download_cancel = std::make_shared<std::atomic<bool>>(false);
  core::Guarded<std::optional<stt::local::SpeechEngineSlot>> engine{"engine"};
  core::Guarded<std::optional<std::string>> download{"download"};
  std::atomic<bool> free_model_offer{false};
  // The model downloader: the hub's address (the public hub unless VX_MODEL_HUB_BASE names another)
  // and the free-space query (tests point both elsewhere).
  std::shared_ptr<models::download::Downloads> downloads = std::make_shared<models::download::Downloads>(
      settings::service_root_from_env(models::download::kHubBaseVariable)
          .value_or(std::string(models::download::kHubBase)));
  // The command-line agents' status cache, sign-in watches and the tools they run.
  std::shared_ptr<llm::cli::auth::Auth> cli_auth;
  // Downloads of the server model catalog, one at a time.
  llm::catalog::server::Fetcher catalog_fetcher;
  // Where the provider commands reach the language-model services and the local Ollama server; the
  // built-in addresses unless a test points them at fakes on 127.0.0.1.
  struct LlmAddresses {
    llm::Endpoints endpoints;
    std::string ollama_base = std::string(llm::ollama::kNativeBase);
  };
  core::Guarded<LlmAddresses> llm_addresses{"llm addresses"};
  // The door of the local text model's thread, started by the first request and ended by quitting
  // (or the door's end), unless a test hands in a door of its own before the state is used.
  std::shared_ptr<llm::local::ModelDoor> local_model = llm::local::llama_door();
  // The gates every provider of a command-line agent runs under, two runs of one agent at a time.
  std::shared_ptr<llm::cli::run::Gates> agent_gates = std::make_shared<llm::cli::run::Gates>();
};

// All fields are written on the main thread by the set-up step, the tray and the bar commands (the
// hotkey listener: `hotkeys` and `tap_failure`), each under its own lock or an atomic: the shell,
// its windows, the bar and the shortcuts.
struct WindowsGroup {
  core::Guarded<platform::Shell*> app_handle{"app handle", nullptr};
  core::Guarded<std::shared_ptr<hotkey::HotkeyService>> hotkeys{"hotkey"};
  core::Guarded<std::optional<std::string>> tap_failure{"tap failure"};
  core::Guarded<tray::SnoozeState> snooze{"snooze"};
  core::Guarded<std::optional<std::chrono::steady_clock::time_point>> bar_requested_at{"bar requested"};
  std::atomic<bool> bar_paused{false};
  // Set by the first quit that found a dictation being finished and waited for it; never reset.
  std::atomic<bool> quit_waited_for_dictation{false};
};

// The calendar clients of a state before its set-up step: the built-in defaults and `secrets`.
std::shared_ptr<calendar::Clients> unset_calendar_clients(const std::shared_ptr<secrets::SecretStore>& secrets,
                                                          std::shared_ptr<const core::TimeZone> zone,
                                                          std::shared_ptr<const core::Clock> clock);

// The dictation's members are those of its SharedState (the registry files this one object under
// both types); the application's own follow, gone in reverse order of declaration: the workers
// first, the groups last.
struct AppState : pipeline::SharedState {
  // `account_runtime` is the account's runtime the launch made (never none); the state's secret
  // store is the one it holds. A test hands in a runtime of its own, and likewise a clock of its own
  // as `run_clock`.
  AppState(settings::Settings loaded, std::shared_ptr<account::Runtime> account_runtime,
           std::shared_ptr<const core::Clock> run_clock = std::make_shared<core::SystemClock>());
  // A state without an account runtime, for a test whose code never reaches the account: `secrets`
  // is its store.
  explicit AppState(settings::Settings loaded,
                    std::shared_ptr<secrets::SecretStore> secrets = std::make_shared<secrets::SecretServiceStore>(),
                    std::shared_ptr<const core::Clock> run_clock = std::make_shared<core::SystemClock>());
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  ModelsGroup models;
  WindowsGroup windows;

  // The capture lock: taken by publish_settings (one settings publish and record at a time) and by
  // the full capture of sync, so the two never interleave.
  std::mutex sync_lock;
  // Set when a holder of `sync_lock` ended abnormally; sync work that applies results then refuses.
  std::atomic<bool> sync_lock_poisoned{false};

  // ---- Subsystem state owned here and handed down to its subsystem by reference ----
  // Each object keeps its own locks; none is taken under another.
  // The secret store of the run, shared with the account's runtime and the calendar clients.
  const std::shared_ptr<secrets::SecretStore> secrets;
  // The account's runtime: the one the launch handed to the state, until the set-up step replaces
  // it with one that also has the application's hooks (and the same secret store). Whoever uses it
  // loads it and holds it for the whole of its call.
  std::atomic<std::shared_ptr<account::Runtime>> account;
  meeting::Meetings meetings;
  // Also registered with the shell's state registry under its own type, for the window events.
  sync::engine::EngineSlot sync_engine;
  // The open sync store while sync runs; the settings hub records into it.
  sync::StoreSlot sync_store{"sync store"};
  // Where every settings change goes: saved, recorded for sync, announced to the web views.
  sync::hub::Hub settings_hub;
  // The display names of applications the insights showed.
  history::insights::AppNameCache app_names;
  // What the system says about the permissions dictation needs, asked by the permission watcher,
  // the device commands and the hotkey listener's start.
  const std::shared_ptr<permissions::PermissionProbe> permission_probe = permissions::system_probe();
  // Where "install_cli" puts the command-line link: "/usr/local/bin/vorbellix", or a scratch path
  // a test host sets.
  core::Guarded<std::filesystem::path> cli_link{"cli link",
                                                std::filesystem::path(std::string(commands::applications::kCliLinkPath))};
  // The calendar clients (Google's, Outlook's, the desktop's store), made by the set-up step; until
  // then, and in a state that is never set up, clients with the built-in defaults, nothing
  // connected, and the state's secret store (the quit cancels its waiting reads). Whoever needs
  // them loads them when it does.
  std::atomic<std::shared_ptr<calendar::Clients>> calendars{unset_calendar_clients(secrets, zone, clock)};
  // The memory-pressure sources started on `workers`, kept until the workers are joined.
  PressureSources pressure_sources{"memory pressure sources"};
  // ---- end of subsystem state ----

  // The long-lived threads the set-up step starts, joined at quit and at the shell's teardown.
  // Declared last, so that when the state goes its threads are stopped and joined before any
  // member they use.
  core::threads::Workers workers;

 private:
  AppState(settings::Settings loaded, std::shared_ptr<secrets::SecretStore> secrets,
           std::shared_ptr<account::Runtime> account_runtime, std::shared_ptr<const core::Clock> run_clock);
};

// Registers the state with the shell's registry unless one is registered already, in which case
// the new one is dropped; true when it was stored. The shell's teardown then joins its threads and
// shuts its dictation down. The state's speech engines read their keys through `account_source`.
bool manage_state(platform::Shell& app, std::shared_ptr<AppState> state);

// The state's account runtime of the moment, read at each call; none once the state is gone.
account::RuntimeSource account_source(std::weak_ptr<AppState> state);

// The registered state, or nothing before registration.
std::shared_ptr<AppState> try_app_state(platform::Shell& app);

// The registered state. Fetching it before registration is a programming error: the process stops
// with "state() called before manage() for vorbellix_lib::AppState".
AppState& app_state(platform::Shell& app);

// A copy of the settings; the default settings when the lock is poisoned.
using pipeline::settings_snapshot;

// The state's calendar clients; once the state is gone, clients with nothing connected.
std::shared_ptr<calendar::Clients> calendars_of(const std::weak_ptr<AppState>& state);

// The input language of the front application, as the language hint; nothing when the lock is poisoned.
std::optional<std::string> language_hint(AppState& state);

// Whether the bar is snoozed at `now` on the steady clock (a passed deadline is cleared).
bool snooze_active(AppState& state, std::chrono::steady_clock::time_point now);

// The settings published as changed: under `sync_lock`, saved to settings.json, recorded for sync
// when sync is on, and announced to the web views as "settings://changed" once a handle is set.
void publish_settings(AppState& state);

}  // namespace vorbellix::app
