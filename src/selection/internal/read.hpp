#pragma once
// The main-thread pieces of the selection actions: reading what is selected in the focused
// application (through accessibility, else with the copy chord), recognising a password field,
// finding the last dictation just before the caret, and putting a new text in place of the old.
// Password fields are never read.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "inject/injector.hpp"
#include "platform/desktop.hpp"
#include "settings/settings.hpp"

namespace vorbellix::selection {

// The action's copy of the last dictation, with the text as it was typed into the field.
struct WorkingCopy {
  std::string source_text;
  std::string final_text;
  std::vector<std::string> transform_ids;
  std::string inserted;
};

struct SelectionRead {
  std::optional<std::string> ax_text;      // the focused element's selected text, as read
  std::optional<std::string> copied_text;  // the selection as copied with the copy chord
  bool password_field = false;
  bool dictation_before_caret = false;     // the inserted text ends at (or one before) the caret
  bool operator==(const SelectionRead&) const = default;
};

// What a polish or translation works on, decided once per run.
namespace source {
struct Selection {
  std::string text;
  bool via_copy = false;
};
struct PasswordField {};
struct LastDictation {
  bool selected = false;
};
struct LastDictationForClipboard {};
struct Nothing {};
}  // namespace source
using SelectionSource = std::variant<source::Selection, source::PasswordField, source::LastDictation,
                                     source::LastDictationForClipboard, source::Nothing>;

// How the log line names the source ("the selection, read with ⌘C", "nothing — a password field").
std::string_view describe(const SelectionSource& source);

SelectionRead read_selection(const platform::Desktop& desktop, const std::optional<WorkingCopy>& last,
                             const std::shared_ptr<inject::KeyEventBackend>& backend);

// True when the new text replaced the source in the document; otherwise it is on the clipboard.
bool put_back_result(const platform::Desktop& desktop, const settings::Settings& settings, const std::string& new_text,
                     const std::optional<WorkingCopy>& last, const SelectionSource& source,
                     const std::shared_ptr<inject::KeyEventBackend>& backend);

// The selected text for command mode, when not blank.
std::optional<std::string> command_mode_selection(const platform::Desktop& desktop);

// True when the focused element's selection was exactly `expected` and now is `text`.
bool replace_selection_if(const platform::Desktop& desktop, std::string_view expected, std::string_view text);

}  // namespace vorbellix::selection
