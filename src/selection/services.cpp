/*
 * Shared groundwork for the actions on written text: starting a task, hopping to the main thread,
 * showing progress and errors, and finding a provider or a text to work with. Empty hooks in
 * Services are allowed for here: spawn and sleep fall back to the runtime and the thread's own
 * sleep, while a missing resolve or server_answers raises no objection. Reads on the main thread
 * may get no answer, and the focus checks then count the window as shown, so an action goes on
 * instead of stalling.
 */
#include "selection/services.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "history/entries.hpp"
#include "history/hold.hpp"
#include "inject/ax.hpp"
#include "inject/rich.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/events.hpp"

namespace vorbellix::selection {

void spawn_task(const Services& svc, std::function<void()> task) {
  if (svc.spawn) {
    svc.spawn(std::move(task));
    return;
  }
  // The tasks wait on the main thread and on model calls, so they go to the blocking pool.
  (void)core::Runtime::global().spawn_blocking(std::move(task));
}

void pause(const Services& svc, std::chrono::milliseconds duration) {
  if (svc.sleep) {
    svc.sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

namespace {

// Run on the main thread.
bool focus_shown(const platform::Desktop& desktop) {
  const auto pid = inject::frontmost_pid(desktop);
  // With no front process or no accessibility service there is no window to wait for, so both
  // count as shown. Only an application that is found but has no focused window gives false.
  if (!pid || !desktop.accessibility) return true;
  auto app = desktop.accessibility->application(*pid);
  return !app || app->element("AXFocusedWindow") != nullptr;
}

}  // namespace

void await_focus_back(const Services& svc) {
  constexpr auto kPoll = std::chrono::milliseconds(20);
  // 50 polls with a 20 ms pause after each make 50 × 20 = 1000 ms of pausing. The read comes
  // before the pause, so a window that is already active costs none.
  constexpr int kPolls = 50;
  const platform::Desktop& desktop = svc.insertion.desktop;
  for (int i = 0; i < kPolls; ++i) {
    // An unreachable main thread is reported by the read that follows.
    if (on_main_answer([&desktop] { return focus_shown(desktop); }).value_or(true)) return;
    pause(svc, kPoll);
  }
  core::log::info(kTarget, "the front application still shows no active window; going on");
}

// No answer becomes true before the negation, so an unreachable main thread reads as "not hidden".
bool front_window_hidden(const Services& svc) {
  const platform::Desktop& desktop = svc.insertion.desktop;
  return !on_main_answer([&desktop] { return focus_shown(desktop); }).value_or(true);
}

// Needs a matching end_polishing on failure too, or the bar keeps its working look;
// transformed_text therefore calls it before it looks at the outcome.
void start_polishing(const Services& svc, std::optional<std::string> mode_id) {
  (void)pipeline::emit_pipeline_state(svc.app, {"", pipeline::PipelineState::Polishing, std::move(mode_id), std::nullopt});
  pipeline::refresh_bar(svc.app, pipeline::BarLook::Active);
}

void copy_on_main(const platform::Desktop& desktop, const std::string& text) {
  (void)on_main_answer([&] {
    // The returned true only gives on_main_answer a value to wrap, since std::optional<void>
    // cannot exist. The outcome of the write is dropped.
    if (desktop.pasteboard) (void)inject::rich::write_pasteboard(*desktop.pasteboard, text);
    return true;
  });
}

void end_polishing(const Services& svc) {
  pipeline::end_dictation(svc.app);
  pipeline::refresh_bar(svc.app, pipeline::BarLook::Plain);
}

void emit_error(const Services& svc, std::string_view code, std::string message, std::optional<std::string> action) {
  pipeline::emit_pipeline_error(svc.app, code, std::move(message), std::move(action));
}

std::optional<std::string> provider_problem(const Services& svc, const std::string& provider, const std::string& model,
                                            std::string_view down_message) {
  // The resolver's message wins, and the server is asked only when the resolver has no objection.
  if (svc.models.resolve) {
    if (auto why = svc.models.resolve(provider, model)) return why;
  }
  if (svc.models.server_answers && !svc.models.server_answers(provider)) {
    // The pattern is a parameter, so fmt can check it only at run time: it may hold at most one
    // "{}", as a second would throw for want of an argument.
    return fmt::format(fmt::runtime(down_message), provider);
  }
  return std::nullopt;
}

bool check_provider(const Services& svc, const std::string& provider, const std::string& model,
                    std::string_view down_message) {
  auto why = provider_problem(svc, provider, model, down_message);
  if (!why) return true;
  emit_error(svc, "model", std::move(*why), std::string("Open Settings"));
  return false;
}

std::expected<std::string, HistoryMiss> newest_history_text(history::HistoryLock& history) {
  auto held = history::hold_history(history);
  if (!held) return std::unexpected(HistoryMiss{HistoryMiss::Kind::Poisoned, {}});
  if (!held->db) return std::unexpected(HistoryMiss{HistoryMiss::Kind::Off, {}});
  auto rows = history::load_rows(*held->db, std::nullopt, 1, 0);
  if (!rows) return std::unexpected(HistoryMiss{HistoryMiss::Kind::Failed, rows.error().message()});
  // front() needs at least one row, so an empty history has to leave before it.
  if (rows->empty()) return std::unexpected(HistoryMiss{HistoryMiss::Kind::Empty, {}});
  auto& row = rows->front();
  // Presence decides, not content: a polished text that is there but empty still wins over the raw
  // one, and text_to_transform then treats the blank as no dictation.
  return row.polished_text ? std::move(*row.polished_text) : std::move(row.raw_text);
}

}  // namespace vorbellix::selection
