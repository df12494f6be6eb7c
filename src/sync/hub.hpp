#pragma once
// The settings-change hub: every change of the running tree goes through `settings_changed`,
// which saves the tree, hands it to the sync engine's recorder and announces "settings://changed"
// to the web views. The application's state keeps one. The sync engine and the shell install
// their parts with `install`; until then the hub only saves.
#include <functional>
#include <mutex>
#include <string_view>

#include "core/json_fwd.hpp"
#include "settings/settings.hpp"

namespace vorbellix::sync::hub {

inline constexpr std::string_view kChangedEvent = "settings://changed";

struct Hooks {
  // Records the syncable parts of the tree (when sync is on) and wakes the engine.
  std::function<void(const settings::Settings&)> record;
  // Sends an event with its payload to every web view.
  std::function<void(std::string_view event, const core::json::Json& payload)> emit;
};

class Hub {
 public:
  // Replaces the hooks.
  void install(Hooks hooks);

  // Called with the settings lock released, with a snapshot taken after the change. Saves are
  // serialised here, since every save writes the same temporary file.
  void settings_changed(const settings::Settings& snapshot);

 private:
  std::mutex hooks_mutex_;
  Hooks hooks_;
  std::mutex save_mutex_;
};

}  // namespace vorbellix::sync::hub
