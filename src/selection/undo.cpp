#include "selection/undo.hpp"

#include "inject/ax.hpp"
#include "inject/fit.hpp"
#include "inject/rich.hpp"
#include "selection/internal/read.hpp"
#include "selection/internal/text.hpp"
#include "text/white_space.hpp"

namespace vorbellix::selection {

bool replace_ai_edit_on_main(const platform::Desktop& desktop, const UndoJob& job) {
  const std::string_view put = text::trim_end(job.replacement);
  const auto selected = inject::ax::selected_text(desktop);
  const bool in_selection =
      selected && (*selected == text::trim_end(job.target) || *selected == job.expected);
  if ((in_selection || inject::ax::select_text_before_caret(desktop, job.target)) &&
      inject::ax::set_selected_text(desktop, put)) {
    return true;
  }
  if (desktop.pasteboard) (void)inject::rich::write_pasteboard(*desktop.pasteboard, text::trim(job.replacement));
  return false;
}

void undo_last_ai_edit(const Services& svc) {
  std::string put;
  std::string expected;
  inject::LastAiEdit edit;
  {
    auto g = svc.last_ai_edit.lock();
    if (!g) return;
    if (!g->get()) {
      emit_error(svc, "undo", "There is no AI edit to undo");
      return;
    }
    std::tie(put, expected) = inject::toggle_ai_edit(*g->get());
    edit = *g->get();
  }
  const bool undoing = !edit.applied;
  std::string target = expected;
  if (auto g = svc.insertion.last_inserted_text.lock(); g && g->get() && same_text(*g->get(), expected)) {
    target = *g->get();
  }
  // Going back, the earlier text is fitted to the edit it replaces; going forth again, the edit
  // returns as the undo found it, not fitted to the earlier text (which would drop its capital and
  // closing mark).
  std::string replacement = !undoing && edit.undone ? *edit.undone : inject::fit::fit_replacement(put, target);
  UndoJob job{target, expected, std::move(replacement)};
  const platform::Desktop& desktop = svc.insertion.desktop;
  await_focus_back(svc);
  // No answer at all has been logged, and the job never ran: nothing is on the clipboard to tell of.
  const auto replaced = on_main_answer([&] { return replace_ai_edit_on_main(desktop, job); });
  if (!replaced) return;
  if (!*replaced) {
    // Under the undo's own code, as its other notice: the user pressed Undo, not a dictation.
    emit_error(svc, "undo", std::string(kNotReplacedText));
    return;
  }
  if (undoing) {
    // Only the record of this edit: a newer one written meanwhile starts without it.
    auto g = svc.last_ai_edit.lock();
    if (g && g->get() && g->get()->before == edit.before && g->get()->after == edit.after) g->get()->undone = job.target;
  }
  if (auto g = svc.insertion.last_inserted_text.lock()) **g = job.replacement;
}

void spawn_undo_ai_edit(const Services& svc) {
  spawn_task(svc, [svc] { undo_last_ai_edit(svc); });
}

std::expected<std::string, std::string> undo_ai_edit_command(const Services& svc) {
  std::string put;
  std::string expected;
  {
    auto g = svc.last_ai_edit.lock();
    if (!g) return std::unexpected(std::string("undo lock poisoned"));
    if (!g->get()) return std::unexpected(std::string("there is no AI edit to undo"));
    std::tie(put, expected) = inject::toggle_ai_edit(*g->get());
  }
  const platform::Desktop& desktop = svc.insertion.desktop;
  const bool replaced = on_main_answer([&] { return replace_selection_if(desktop, expected, put); }).value_or(false);
  if (!replaced) copy_on_main(desktop, put);
  return put;
}

}  // namespace vorbellix::selection
