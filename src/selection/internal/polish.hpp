#pragma once
// The repolish and translate-selection shortcuts: one action told apart by a flag. It works on the
// selection or on the user's last dictation, runs it through the language model, puts the answer
// back in place (or on the clipboard), records the edit for the undo shortcut and keeps the last
// dictation in step with what the document now holds.
#include <expected>
#include <optional>
#include <string>

#include "selection/internal/read.hpp"
#include "selection/services.hpp"

namespace vorbellix::selection {

inline constexpr std::size_t kWordLimit = 1000;

// `transforms.auto_apply` when it holds a non-white-space character, else "clean".
std::string polish_transform_id(const settings::Settings& settings);

// The model step: the new text, or the message that says why there is none.
[[nodiscard]] std::expected<std::string, std::string> rewrite_text(const Services& svc, const std::string& text,
                                                                   const std::optional<WorkingCopy>& last,
                                                                   const SelectionSource& source, const settings::Settings& settings,
                                                                   bool translate);

// The whole action (runs on the calling thread).
void polish_selection(const Services& svc, bool translate);
// Runs the action as one task and returns at once.
void spawn_polish_selection(const Services& svc, bool translate);

}  // namespace vorbellix::selection
