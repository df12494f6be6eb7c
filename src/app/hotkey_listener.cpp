#include "app/hotkey_listener.hpp"

#include "app/state.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"

namespace vorbellix::app {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::permissions::watch";
constexpr std::chrono::seconds kStartLimit{5};

void set_tap_failure(AppState& state, std::optional<std::string> text) {
  // A poisoned lock keeps the old reason.
  if (auto g = state.tap_failure.lock()) **g = std::move(text);
}

bool service_running(AppState& state) {
  auto g = state.hotkeys.lock();
  return g && **g != nullptr;
}

}  // namespace

bool watch_accessibility(platform::Shell& app, permissions::PermissionProbe& probe, const StartService& start) {
  AppState& state = app_state(app);
  if (service_running(state)) return true;
  if (!probe.accessibility_trusted()) {
    set_tap_failure(state, std::string(kNoAccessText));
    return false;
  }
  auto sender = start(kStartLimit);
  if (!sender) {
    const std::string error = "could not start the keyboard tap: " + sender.error();
    core::log::error(kTarget, "keyboard tap unavailable: {}", error);
    set_tap_failure(state, "Accessibility is granted, but the keyboard tap would not start: " + error);
    return false;
  }
  if (auto g = state.hotkeys.lock()) **g = std::move(*sender);
  set_tap_failure(state, std::nullopt);
  return true;
}

StateHotkeyListener::StateHotkeyListener(platform::Shell& app, std::shared_ptr<permissions::PermissionProbe> probe,
                                         StartService start)
    : app_(&app), state_(try_app_state(app)), probe_(std::move(probe)), start_(std::move(start)) {}

bool StateHotkeyListener::in_service() {
  auto state = state_.lock();
  return state && service_running(*state);
}

bool StateHotkeyListener::start() {
  if (state_.expired()) return false;
  return watch_accessibility(*app_, *probe_, start_);
}

void post_to_main(std::function<void()> job) {
  if (core::is_main_thread()) {
    job();
    return;
  }
  if (auto* loop = core::MainLoop::get()) loop->post(std::move(job));
}

}  // namespace vorbellix::app
