#include "app/dictation_services.hpp"

#include "app/selection.hpp"
#include "app/state.hpp"
#include "core/clock.hpp"
#include "meeting/session.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/shell.hpp"

namespace vorbellix::app {

void install_dictation_services(platform::Shell& app, DictationDevices devices) {
  auto state = try_app_state(app);
  if (!state) return;
  std::weak_ptr<AppState> weak = state;
  pipeline::Services s;
  s.input = std::move(devices.input);
  s.output = std::move(devices.output);
  s.snoozed = [weak] {
    auto st = weak.lock();
    return st && snooze_active(*st, core::clock()->now());
  };
  s.meeting_busy = [] {
    auto g = meeting::session::session().lock();
    return g && (*g)->running != nullptr;
  };
  install_selection_branches(s, app);
  if (auto g = state->services.lock()) **g = std::move(s);
}

}  // namespace vorbellix::app
