#pragma once
// The undo record of the last edit a language model or a transform made in another application.
// Every writer replaces the whole record with `applied` true; each undo press flips `applied`, so
// presses go back and forth between the two texts.
#include <string>
#include <optional>
#include <utility>

#include "core/guarded.hpp"

namespace vorbellix::inject {

struct LastAiEdit {
  std::string before;   // the text before the edit
  std::string after;    // the text the edit put in its place
  bool applied = true;  // the edit is in place: the next press puts `before` back
  // The edit as the last undo press found it in the field and took it out (fitted to the cursor
  // when it was inserted, or as the transform left it): the press back puts exactly that again, so
  // a capital or a closing mark that the edit added comes back with it.
  std::optional<std::string> undone = std::nullopt;
  bool operator==(const LastAiEdit&) const = default;
};

using LastAiEditSlot = core::Guarded<std::optional<LastAiEdit>>;

// The two texts of the coming press, (text to put in, text expected in the field); flips `applied`.
inline std::pair<std::string, std::string> toggle_ai_edit(LastAiEdit& record) {
  auto texts = record.applied ? std::pair{record.before, record.after} : std::pair{record.after, record.before};
  record.applied = !record.applied;
  return texts;
}

}  // namespace vorbellix::inject
