#include "selection/context.hpp"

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

void spawn_task(const Context& ctx, std::function<void()> task) {
  if (ctx.spawn) {
    ctx.spawn(std::move(task));
    return;
  }
  // The tasks wait on the main thread and on model calls, so they go to the blocking pool.
  (void)core::Runtime::global().spawn_blocking(std::move(task));
}

void pause(const Context& ctx, std::chrono::milliseconds duration) {
  if (ctx.sleep) {
    ctx.sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void await_focus_back(const Context& ctx) {
  constexpr auto kPoll = std::chrono::milliseconds(20);
  constexpr int kPolls = 50;
  const platform::Desktop& desktop = ctx.insertion.desktop;
  const auto focus_shown = [&desktop] {
    const auto pid = inject::frontmost_pid(desktop);
    if (!pid || !desktop.accessibility) return true;
    auto app = desktop.accessibility->application(*pid);
    return !app || app->element("AXFocusedWindow") != nullptr;
  };
  for (int i = 0; i < kPolls; ++i) {
    // An unreachable main thread is reported by the read that follows.
    if (on_main_answer(focus_shown).value_or(true)) return;
    pause(ctx, kPoll);
  }
  core::log::info(kTarget, "the front application still shows no active window; going on");
}

void start_polishing(const Context& ctx, std::optional<std::string> mode_id) {
  (void)pipeline::emit_pipeline_state(ctx.app, {"", pipeline::PipelineState::Polishing, std::move(mode_id), std::nullopt});
  pipeline::refresh_bar(ctx.app, pipeline::BarLook::Active);
}

void copy_on_main(const platform::Desktop& desktop, const std::string& text) {
  (void)on_main_answer([&] {
    if (desktop.pasteboard) (void)inject::rich::write_pasteboard(*desktop.pasteboard, text);
    return true;
  });
}

void end_polishing(const Context& ctx) {
  pipeline::end_dictation(ctx.app);
  pipeline::refresh_bar(ctx.app, pipeline::BarLook::Plain);
}

void emit_error(const Context& ctx, std::string_view code, std::string message, std::optional<std::string> action) {
  pipeline::emit_pipeline_error(ctx.app, code, std::move(message), std::move(action));
}

std::optional<std::string> provider_problem(const Context& ctx, const std::string& provider, const std::string& model,
                                            std::string_view down_message) {
  if (ctx.models.resolve) {
    if (auto why = ctx.models.resolve(provider, model)) return why;
  }
  if (ctx.models.server_answers && !ctx.models.server_answers(provider)) {
    return fmt::format(fmt::runtime(down_message), provider);
  }
  return std::nullopt;
}

bool check_provider(const Context& ctx, const std::string& provider, const std::string& model,
                    std::string_view down_message) {
  auto why = provider_problem(ctx, provider, model, down_message);
  if (!why) return true;
  emit_error(ctx, "model", std::move(*why), std::string("Open Settings"));
  return false;
}

std::expected<std::string, HistoryMiss> newest_history_text(history::HistoryLock& history) {
  auto held = history::hold_history(history);
  if (!held) return std::unexpected(HistoryMiss{HistoryMiss::Kind::Poisoned, {}});
  if (!held->db) return std::unexpected(HistoryMiss{HistoryMiss::Kind::Off, {}});
  auto rows = history::load_rows(*held->db, std::nullopt, 1, 0);
  if (!rows) return std::unexpected(HistoryMiss{HistoryMiss::Kind::Failed, rows.error().message()});
  if (rows->empty()) return std::unexpected(HistoryMiss{HistoryMiss::Kind::Empty, {}});
  auto& row = rows->front();
  return row.polished_text ? std::move(*row.polished_text) : std::move(row.raw_text);
}

}  // namespace vorbellix::selection
