#include "selection/internal/paste.hpp"

#include "core/log.hpp"
#include "inject/injectors.hpp"
#include "inject/rich.hpp"
#include "pipeline/shared_state.hpp"

namespace vorbellix::selection {

namespace {

// The clipboard paste of the job's text; the failure text when it did not land.
std::optional<std::string> paste_job(const platform::Desktop& desktop, const PasteJob& job) {
  inject::ClipboardInjector injector(desktop, *job.backend);
  auto pasted = inject::run_injector(desktop, job.text, injector, job.settings);
  if (pasted) return std::nullopt;
  return inject::failure_text(pasted.error());
}

void write_clipboard(const platform::Desktop& desktop, const std::string& text) {
  if (desktop.pasteboard) (void)inject::rich::write_pasteboard(*desktop.pasteboard, text);
}

PasteJob make_job(const Context& ctx, std::string text) {
  inject::InsertionState insertion = ctx.insertion;
  return PasteJob{pipeline::settings_snapshot(ctx.shared), std::move(text), inject::open_input_backend(insertion)};
}

void run_on_main(const Context& ctx, const PasteJob& job, void (*fn)(const platform::Desktop&, const PasteJob&)) {
  const platform::Desktop& desktop = ctx.insertion.desktop;
  await_focus_back(ctx);
  (void)on_main_answer([&] {
    fn(desktop, job);
    return true;
  });
}

}  // namespace

void paste_last_via_clipboard(const platform::Desktop& desktop, const PasteJob& job) {
  if (!job.backend) {
    write_clipboard(desktop, job.text);
    return;
  }
  if (auto failure = paste_job(desktop, job)) {
    write_clipboard(desktop, job.text);
    core::log::warn(kTarget, "paste-last fell back to the clipboard: {}", *failure);
  }
}

void paste_snippet(const platform::Desktop& desktop, const PasteJob& job) {
  if (!job.backend) {
    write_clipboard(desktop, job.text);
    core::log::warn(kTarget, "snippet copied to the clipboard instead of pasted: {}", job.backend.error());
    return;
  }
  if (auto failure = paste_job(desktop, job)) core::log::error(kTarget, "could not paste the snippet: {}", *failure);
}

void paste_last_dictation(const Context& ctx) {
  std::optional<std::string> text;
  if (auto g = ctx.shared.last_dictation.lock(); g && g->get()) text = g->get()->final_text;
  if (!text) {
    auto newest = newest_history_text(ctx.history);
    if (!newest) {
      switch (newest.error().kind) {
        case HistoryMiss::Kind::Poisoned: return;
        case HistoryMiss::Kind::Off:
          emit_error(ctx, "history", "History is off, so there is no last transcript");
          return;
        case HistoryMiss::Kind::Failed:
          core::log::error(kTarget, "could not read the last transcript: {}", newest.error().error);
          return;
        case HistoryMiss::Kind::Empty:
          emit_error(ctx, "history", "Nothing dictated yet");
          return;
      }
    }
    text = std::move(*newest);
  }
  run_on_main(ctx, make_job(ctx, std::move(*text)), paste_last_via_clipboard);
}

void spawn_paste_last(const Context& ctx) {
  spawn_task(ctx, [ctx] { paste_last_dictation(ctx); });
}

void paste_snippet_task(const Context& ctx, std::string text) {
  run_on_main(ctx, make_job(ctx, std::move(text)), paste_snippet);
}

void spawn_paste_snippet(const Context& ctx, std::string text) {
  spawn_task(ctx, [ctx, text = std::move(text)] { paste_snippet_task(ctx, text); });
}

}  // namespace vorbellix::selection
