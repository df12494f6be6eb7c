#include "app/internal/insertion.hpp"

#include "inject/rich.hpp"

namespace vorbellix::app {

inject::InsertionState insertion_state(AppState& state) {
  platform::Desktop desktop;
  if (auto g = state.desktop.lock()) desktop = **g;
  return inject::InsertionState{std::move(desktop), state.input_backend, state.last_insertion, state.last_inserted};
}

void install_desktop(AppState& state, platform::Desktop desktop) {
  if (auto g = state.desktop.lock()) **g = std::move(desktop);
}

std::expected<void, std::string> insert_dictation(AppState& state, const inject::InsertRequest& request) {
  auto insertion = insertion_state(state);
  auto inserted = inject::insert_text(insertion, request, settings_snapshot(state));
  if (inserted) return {};
  if (insertion.desktop.pasteboard) (void)inject::rich::write_pasteboard(*insertion.desktop.pasteboard, request.text);
  return std::unexpected("Copied to clipboard \u2014 paste failed: " + inserted.error());
}

}  // namespace vorbellix::app
