#pragma once
// The undo shortcut for the last AI edit: puts the text as it was back into the focused field; the
// next press puts the edited text back again, and so on. It finds the text of the last edit in the
// field and replaces it through accessibility, or leaves it on the clipboard and says so.
#include <expected>
#include <string>

#include "selection/services.hpp"

namespace vorbellix::selection {

struct UndoJob {
  std::string target;       // the text expected in the field, as it was put there
  std::string expected;     // the record's text that should be in the field
  std::string replacement;  // the text to put in, fitted to `target`
};

// Main thread: true when the field now holds the replacement; otherwise the replacement, trimmed,
// is on the clipboard.
bool replace_ai_edit_on_main(const platform::Desktop& desktop, const UndoJob& job);

void undo_last_ai_edit(const Services& svc);
void spawn_undo_ai_edit(const Services& svc);

// The page's undo command over the same record: puts the other text of the last AI edit in place
// of the selection when the selection is the expected text, else on the clipboard, and answers the
// text put; "undo lock poisoned" or "there is no AI edit to undo" otherwise.
[[nodiscard]] std::expected<std::string, std::string> undo_ai_edit_command(const Services& svc);

}  // namespace vorbellix::selection
