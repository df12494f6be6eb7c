/*
 * Saves each settings snapshot before handing it to the installed hooks, with separate locks for
 * saving and for the hooks.
 */
#include "sync/hub.hpp"

#include "core/json.hpp"
#include "settings/store.hpp"

namespace vorbellix::sync::hub {

void Hub::install(Hooks hooks) {
  std::lock_guard<std::mutex> l(hooks_mutex_);
  hooks_ = std::move(hooks);
}

void Hub::settings_changed(const settings::Settings& snapshot) {
  {
    std::lock_guard<std::mutex> l(save_mutex_);
    settings::store::save_settings(snapshot);
  }
  Hooks hooks;
  {
    std::lock_guard<std::mutex> l(hooks_mutex_);
    // Copied so the hooks run unlocked and one may call install.
    hooks = hooks_;
  }
  if (hooks.record) hooks.record(snapshot);
  if (hooks.emit) hooks.emit(kChangedEvent, core::json::Json{{"section", "all"}});
}

}  // namespace vorbellix::sync::hub
