/*
 * Turns a shortcut or menu choice into one task. Most handlers only forward to the matching spawn
 * function; the snippet handler first looks up its snippet in a settings snapshot, and its task
 * then gathers the variables, expands the body and pastes it. Tasks hold Services by value, but
 * its reference members still point at the shared objects, which must outlive the task.
 */
#include "selection/shortcuts.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/time_zone.hpp"
#include "inject/ax.hpp"
#include "pipeline/shared_state.hpp"
#include "selection/internal/paste.hpp"
#include "selection/internal/polish.hpp"
#include "selection/internal/transform.hpp"
#include "selection/undo.hpp"

namespace vorbellix::selection {

pipeline::snippets::SnippetVariables snippet_variables(const Services& svc, const settings::Settings& settings,
                                                       std::chrono::system_clock::time_point now) {
  pipeline::snippets::SnippetVariables v;
  // Cutting to whole seconds gives the subtraction below the type hh_mm_ss<seconds> expects.
  // Seconds are dropped, not rounded: 14:05:59 becomes "14:05".
  const auto local = svc.shared.zone->to_local(std::chrono::floor<std::chrono::seconds>(now));
  const auto day = std::chrono::floor<date::days>(local);
  // The local day count is relabelled as sys_days without a zone shift, because year_month_day
  // needs that type. Taking the day from `now` itself would give the UTC date: 00:30 at UTC+2 is
  // still 22:30 of the day before.
  v.date = pipeline::snippets::format_long_date(
      std::chrono::year_month_day{std::chrono::sys_days{day.time_since_epoch()}},
      settings.general.interface_language.value_or("en"));
  const date::hh_mm_ss<std::chrono::seconds> clock_time{local - day};
  v.time = fmt::format("{:02}:{:02}", clock_time.hours().count(), clock_time.minutes().count());
  const platform::Desktop& desktop = svc.insertion.desktop;
  if (desktop.workspace) {
    if (const auto front = desktop.workspace->frontmost()) {
      // An empty name counts as missing, so the bundle id is tried next.
      v.app = front->name && !front->name->empty() ? *front->name : front->bundle_id.value_or("");
    }
  }
  // The first value_or covers a main thread that gave no answer, the second a clipboard without
  // text; both end as an empty string.
  v.clipboard = on_main_answer([&] { return inject::read_clipboard_text(desktop); }).value_or(std::nullopt).value_or("");
  return v;
}

void on_snippet_shortcut(const Services& svc, const std::string& snippet_id) {
  const settings::Settings settings = pipeline::settings_snapshot(svc.shared);
  // Points into the local `settings`, so it is valid only until this handler returns; with
  // duplicate ids the first one wins.
  const settings::Snippet* found = nullptr;
  for (const settings::Snippet& s : settings.snippets.items) {
    if (s.id == snippet_id) {
      found = &s;
      break;
    }
  }
  if (!found) {
    core::log::warn(kTarget, "snippet {} fired but is no longer in settings", snippet_id);
    return;
  }
  // The variables are read by the task, so the shortcut thread never waits for the main thread.
  const auto now = svc.shared.clock->now();
  // The body is copied because `found` dies with the handler. `now` was taken at the press, so a
  // task that starts late still writes the time of the press.
  spawn_task(svc, [svc, settings, body = found->body, now] {
    paste_snippet_task(svc, pipeline::snippets::expand_variables(body, snippet_variables(svc, settings, now)));
  });
}

void on_repolish_shortcut(const Services& svc, bool translate) { spawn_polish_selection(svc, translate); }
void on_paste_last_shortcut(const Services& svc) { spawn_paste_last(svc); }
void on_undo_edit_shortcut(const Services& svc) { spawn_undo_ai_edit(svc); }
void transform_from_menu(const Services& svc, std::string transform_id) {
  spawn_transform_selection(svc, std::move(transform_id));
}

}  // namespace vorbellix::selection
