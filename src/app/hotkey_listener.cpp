/*
 * Connects the configured keyboard shortcuts to the dictation pipeline and keeps the global key
 * listener running. A start first checks accessibility access, then starts the service, binds the
 * shortcuts and finally stores the service in the shared window state, where later calls find it.
 * From then on key actions arrive at the sink, which hands dictation jobs to the dictation worker
 * and one-shot actions to the selection code or the task runtime. When settings are replaced, the
 * stored service is rebound in place. The reason for a failed start or a refused shortcut is kept
 * beside the service in that state.
 */
#include "app/internal/hotkey_listener.hpp"

#include <array>
#include <set>

#include <fmt/format.h>

#include "app/internal/selection.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "core/runtime.hpp"
#include "hotkey/manager.hpp"
#include "meeting/commands/shortcuts.hpp"
#include "pipeline/dictation.hpp"
#include "platform/linux/x11_key_tap.hpp"
#include "text/white_space.hpp"

namespace vorbellix::app {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::permissions::watch";
constexpr std::chrono::seconds kStartLimit{5};

using hotkey::HotkeyAction;
using hotkey::WorkerJob;
using Kind = HotkeyAction::Kind;

// The dictation worker's job for each shortcut job, in WorkerJob order.
constexpr std::array<void (*)(platform::Shell&), 9> kJobs = {
    pipeline::arm_dictation,    pipeline::begin_dictation,  pipeline::start_hands_free,
    pipeline::stop_dictation,   app::start_command_mode,      pipeline::cancel_dictation,
    pipeline::start_assistant,  pipeline::start_translate,  pipeline::cancel_recording,
};

// Returns true when the text differs from the one stored before (a poisoned lock counts as new).
bool set_tap_failure(AppState& state, std::optional<std::string> text) {
  auto g = state.windows.tap_failure.lock();
  // A poisoned lock keeps the old reason.
  if (!g) return true;
  // Compared before the move below, since the stored text is overwritten there. An empty optional
  // counts as a value too, so clearing an old reason also reports a change.
  const bool changed = **g != text;
  **g = std::move(text);
  return changed;
}

// A poisoned lock reads as not running, the same as an empty service pointer.
bool service_running(AppState& state) {
  auto g = state.windows.hotkeys.lock();
  return g && **g != nullptr;
}

}  // namespace

bool AppActionSink::pipeline_idle() {
  return pipeline::read_pipeline_state(app_state(*app_).dictation.pipeline) == pipeline::PipelineState::Idle;
}

bool AppActionSink::is_armed() { return pipeline::is_armed(*app_); }

// The release store makes writes done before it visible to a thread that reads the flag with an
// acquire load.
void AppActionSink::set_hands_free(bool on) { app_state(*app_).press.hands_free.store(on, std::memory_order_release); }

void AppActionSink::post(WorkerJob job) {
  // The enum value is the index into the table, so value 3 runs stop_dictation. A new WorkerJob
  // needs its entry at the same position, because nothing here checks the range.
  pipeline::run_on_dictation_worker(*app_, kJobs[static_cast<std::size_t>(job)]);
}

void AppActionSink::run_one_shot(const HotkeyAction& action) {
  // The selection code gets the first look at the action; true means it took the action and
  // nothing below may run it again.
  if (run_selection_shortcut(*app_, action)) return;
  if (action.kind() == HotkeyAction::Kind::Notetaker || action.kind() == HotkeyAction::Kind::Mark) {
    auto state = try_app_state(*app_);
    if (!state) return;
    // The task captures copies of the shell pointer and the state handle, not this sink, so it
    // does not depend on the sink still existing when it runs.
    platform::Shell* shell = app_;
    const bool notetaker = action.kind() == HotkeyAction::Kind::Notetaker;
    // A start waits for the microphone: it runs off the hotkey thread.
    core::Runtime::global().spawn([shell, state, notetaker] {
      if (notetaker) meeting::commands::toggle_from_shortcut(*shell, state->meetings);
      else meeting::commands::mark_from_shortcut(*shell, state->meetings);
    });
    return;
  }
  // The level is checked first so that the action's debug text is built only when it will be
  // logged.
  if (core::log::enabled(core::log::Level::Debug)) {
    core::log::debug("vorbellix_lib::hotkey::tap", "{} has no handler in this build", action.debug());
  }
}

std::expected<std::shared_ptr<hotkey::HotkeyService>, std::string> start_x11_service(platform::Shell& app,
                                                                                    std::chrono::milliseconds limit) {
  const auto settings = settings_snapshot(app_state(app));
  hotkey::ServiceOptions options;
  options.source = platform::linux_x11::make_x11_key_tap();
  options.sink = std::make_shared<AppActionSink>(app);
  options.hold_threshold = std::chrono::milliseconds(settings.hotkeys.hold_threshold_ms);
  options.clock = app_state(app).clock;
  return hotkey::start_service(std::move(options), limit, app_state(app).workers);
}

// Lists the built-in actions first, then snippets, then transforms. This order decides which
// refusal is reported first when binding. A built-in action is listed even with a blank
// combination, while a snippet or transform without a hotkey is left out.
std::vector<std::pair<HotkeyAction, std::string>> configured_shortcuts(const settings::Settings& s) {
  const settings::Hotkeys& h = s.hotkeys;
  std::vector<std::pair<HotkeyAction, std::string>> out = {
      {Kind::PushToTalk, h.primary.combo},
      {Kind::HandsFree, h.secondary.combo},
      {Kind::Scratchpad, h.scratchpad},
      {Kind::PasteLast, h.paste_last},
      {Kind::UndoEdit, h.undo_edit},
      {Kind::CommandMode, h.command_mode},
      {Kind::Cancel, h.cancel},
      {Kind::RepolishLast, h.repolish_last},
      {Kind::Notetaker, h.notetaker},
      {Kind::Assistant, h.assistant},
      {Kind::Translate, h.translate},
      {Kind::TranslateSelection, h.translate_selection},
  };
  for (const settings::Snippet& snippet : s.snippets.items) {
    if (snippet.hotkey) out.emplace_back(HotkeyAction::snippet(snippet.id), *snippet.hotkey);
  }
  for (const settings::Transform& transform : s.transforms.items) {
    if (transform.hotkey) out.emplace_back(HotkeyAction::transform(transform.id), *transform.hotkey);
  }
  return out;
}

// Tries every listed shortcut and returns the text for the first refused built-in one, or nothing
// when none was refused. If Cancel and Translate are both refused, both are logged but only
// Cancel's text is returned, as it comes earlier in the list. A refused snippet or transform is
// logged and never returned.
std::optional<std::string> bind_configured_shortcuts(const hotkey::HotkeyService& service, const settings::Settings& s,
                                                     std::chrono::milliseconds limit) {
  (void)hotkey::manager::set_double_tap_lock(service, s.hotkeys.double_tap_lock);
  std::optional<std::string> first_refusal;
  for (auto& [action, combo] : configured_shortcuts(s)) {
    const bool own_item = action.kind() == Kind::Snippet || action.kind() == Kind::Transform;
    // A snippet's or transform's shortcut is bound only when it names one.
    if (own_item && text::is_blank(combo)) continue;
    auto bound = hotkey::manager::bind(service, action, combo, limit);
    if (bound) continue;
    const std::string error = bound.error().message();
    if (own_item) {
      core::log::warn(kTarget, "could not bind {} for {} {}: {}", combo,
                      action.kind() == Kind::Snippet ? "snippet" : "transform", action.id(), error);
      continue;
    }
    // The other shortcuts stay bound: one refused combination costs only its own action.
    core::log::error(kTarget, "could not bind {} for {}: {}", combo, action.debug(), error);
    if (!first_refusal)
      first_refusal = fmt::format("Accessibility is granted, but {} could not be bound: {}", combo, error);
  }
  return first_refusal;
}

void bind_replaced_tree(AppState& state, const settings::Settings& before, const settings::Settings& after,
                        std::chrono::milliseconds limit) {
  std::shared_ptr<hotkey::HotkeyService> service;
  // Only the pointer is copied under the lock. The copy keeps the service alive while the slower
  // unbinding and binding below run without holding it.
  if (auto g = state.windows.hotkeys.lock()) service = **g;
  if (!service) return;
  (void)hotkey::manager::set_hold_threshold(*service, std::chrono::milliseconds(after.hotkeys.hold_threshold_ms));
  // Binding skips an item without a shortcut, so an item's old shortcut is removed here.
  const auto own_item = [](const HotkeyAction& action, const std::string& combo) {
    return (action.kind() == Kind::Snippet || action.kind() == Kind::Transform) && !text::is_blank(combo);
  };
  // Items are matched by their debug text, not by their combination. A snippet whose shortcut
  // merely changed is still named here and is left to the binding step; one that was deleted or
  // had its shortcut blanked is missing and gets unbound.
  std::set<std::string> named;
  for (const auto& [action, combo] : configured_shortcuts(after))
    if (own_item(action, combo)) named.insert(action.debug());
  for (const auto& [action, combo] : configured_shortcuts(before)) {
    if (!own_item(action, combo) || named.contains(action.debug())) continue;
    if (auto gone = hotkey::manager::unbind(*service, action, limit); !gone)
      core::log::warn(kTarget, "could not remove {} for {}: {}", combo, action.debug(), gone.error().message());
  }
  // Runs after the removals, so a combination given up by one item can go to another in the same
  // change. A result without refusals clears the earlier reason.
  set_tap_failure(state, bind_configured_shortcuts(*service, after, limit));
}

// Returns true once a service runs, even if some shortcuts were refused; false means the caller
// may try again. Calling it with a service already stored changes nothing.
bool watch_accessibility(platform::Shell& app, permissions::PermissionProbe& probe, const StartService& start) {
  AppState& state = app_state(app);
  if (service_running(state)) return true;
  if (!probe.accessibility_trusted()) {
    set_tap_failure(state, std::string(kNoAccessText));
    return false;
  }
  auto service = start ? start(kStartLimit) : start_x11_service(app, kStartLimit);
  if (!service) {
    const std::string error = hotkey::HotkeyServiceError::start_failed(service.error()).message();
    // The watcher retries every second; a reason that has not changed was logged already.
    if (set_tap_failure(state, "Accessibility is granted, but the keyboard tap would not start: " + error)) {
      core::log::error(kTarget, "keyboard tap unavailable: {}", error);
    }
    return false;
  }
  // The shortcuts are bound before the service is stored, so other code that looks it up in the
  // state does not meet one that is still without them.
  auto refused = bind_configured_shortcuts(**service, settings_snapshot(state));
  if (auto g = state.windows.hotkeys.lock()) **g = std::move(*service);
  set_tap_failure(state, std::move(refused));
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
  // Checked first because watch_accessibility takes the state by reference and needs it to exist.
  if (state_.expired()) return false;
  return watch_accessibility(*app_, *probe_, start_);
}

// On the main thread the job has finished when this returns; from another thread it is only
// queued, so a caller must not count on its effects yet. Without a main loop a job from another
// thread is dropped.
void post_to_main(std::function<void()> job) {
  if (core::is_main_thread()) {
    job();
    return;
  }
  if (auto* loop = core::MainLoop::get()) loop->post(std::move(job));
}

}  // namespace vorbellix::app
