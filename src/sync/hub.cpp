#include "sync/hub.hpp"

#include <mutex>

#include "core/json.hpp"
#include "settings/store.hpp"

namespace vorbellix::sync::hub {

namespace {

struct State {
  std::mutex hooks_mutex;
  Hooks hooks;
  std::mutex save_mutex;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void install(Hooks hooks) {
  auto& s = state();
  std::lock_guard<std::mutex> l(s.hooks_mutex);
  s.hooks = std::move(hooks);
}

void settings_changed(const settings::Settings& snapshot) {
  auto& s = state();
  {
    std::lock_guard<std::mutex> l(s.save_mutex);
    settings::store::save_settings(snapshot);
  }
  Hooks hooks;
  {
    std::lock_guard<std::mutex> l(s.hooks_mutex);
    hooks = s.hooks;
  }
  if (hooks.record) hooks.record(snapshot);
  if (hooks.emit) hooks.emit(kChangedEvent, core::json::Json{{"section", "all"}});
}

}  // namespace vorbellix::sync::hub
