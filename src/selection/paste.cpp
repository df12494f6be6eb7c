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

PasteJob make_job(const Services& svc, std::string text) {
  inject::InsertionState insertion = svc.insertion;
  return PasteJob{pipeline::settings_snapshot(svc.shared), std::move(text), inject::open_input_backend(insertion)};
}

void run_on_main(const Services& svc, const PasteJob& job, void (*fn)(const platform::Desktop&, const PasteJob&)) {
  const platform::Desktop& desktop = svc.insertion.desktop;
  await_focus_back(svc);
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

void paste_last_dictation(const Services& svc) {
  std::optional<std::string> text;
  if (auto g = svc.shared.dictation.last_dictation.lock(); g && g->get()) text = g->get()->final_text;
  if (!text) {
    auto newest = newest_history_text(svc.history);
    if (!newest) {
      switch (newest.error().kind) {
        case HistoryMiss::Kind::Poisoned: return;
        case HistoryMiss::Kind::Off:
          emit_error(svc, "history", "History is off, so there is no last transcript");
          return;
        case HistoryMiss::Kind::Failed:
          core::log::error(kTarget, "could not read the last transcript: {}", newest.error().error);
          return;
        case HistoryMiss::Kind::Empty:
          emit_error(svc, "history", "Nothing dictated yet");
          return;
      }
    }
    text = std::move(*newest);
  }
  run_on_main(svc, make_job(svc, std::move(*text)), paste_last_via_clipboard);
}

void spawn_paste_last(const Services& svc) {
  spawn_task(svc, [svc] { paste_last_dictation(svc); });
}

void paste_snippet_task(const Services& svc, std::string text) {
  run_on_main(svc, make_job(svc, std::move(text)), paste_snippet);
}

void spawn_paste_snippet(const Services& svc, std::string text) {
  spawn_task(svc, [svc, text = std::move(text)] { paste_snippet_task(svc, text); });
}

}  // namespace vorbellix::selection
