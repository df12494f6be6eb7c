#include "app/dictation_services.hpp"

#include "app/bar_placement.hpp"
#include "app/finish.hpp"
#include "app/selection.hpp"
#include "app/state.hpp"
#include "core/clock.hpp"
#include "llm/cli/auth.hpp"
#include "llm/providers.hpp"
#include "meeting/session.hpp"
#include "pipeline/polish/cleanup_step.hpp"
#include "pipeline/polish/polish.hpp"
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
  s.place_bar = place_bar;
  s.finish = finish_dictation;
  // The clean-up reaches the providers of the table; a provider counts as ready once its key or its
  // tool's sign-in is there (the cached sign-in state, never a run of the tool from here).
  s.models.provider = [](std::string_view id) { return llm::provider_for_id(id); };
  s.models.ready = [weak](std::string_view id) {
    auto st = weak.lock();
    return st && st->cli_auth && llm::provider_ready(id, *st->cli_auth->cache());
  };
  s.run_cleanup_step = pipeline::polish::cleanup_step_with(s.models);
  s.polish_with_model = pipeline::polish::polish_with(s.models);
  install_selection_branches(s, app);
  if (auto g = state->services.lock()) **g = std::move(s);
}

}  // namespace vorbellix::app
