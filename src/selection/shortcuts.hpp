#pragma once
// The one-shot shortcuts that act on written text: each handler returns at once and leaves the
// work to one task.
#include <chrono>
#include <string>
#include <string_view>

#include "pipeline/snippets.hpp"
#include "selection/services.hpp"

namespace vorbellix::selection {

// The snippet variables at `now`: the local long date in the interface language, the local time as
// "%H:%M", the front application's name (else its bundle id, else empty) and the clipboard's text
// (read on the main thread).
pipeline::snippets::SnippetVariables snippet_variables(const Services& svc, const settings::Settings& settings,
                                                       std::chrono::system_clock::time_point now);

// The snippet with that id, its variables filled in, pasted by the snippet paste.
void on_snippet_shortcut(const Services& svc, const std::string& snippet_id);
void on_repolish_shortcut(const Services& svc, bool translate);
void on_paste_last_shortcut(const Services& svc);
void on_undo_edit_shortcut(const Services& svc);
// The `Transform` shortcut and the menu command `transform_from_menu`.
void transform_from_menu(const Services& svc, std::string transform_id);

}  // namespace vorbellix::selection
