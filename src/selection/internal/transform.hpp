#pragma once
// Running one transform on text already written: the selection (read through accessibility, else
// with the copy chord), or the newest history row when nothing is selected. A rules transform runs
// locally; a model transform goes through the language model. The result replaces the selection,
// or lands on the clipboard, and is recorded for the undo shortcut.
#include <optional>
#include <string>

#include "selection/services.hpp"

namespace vorbellix::selection {

enum class TransformSource { Selection, CopiedSelection, LastDictation };

struct TransformText {
  TransformSource source = TransformSource::Selection;
  std::string text;  // as read, untrimmed
};

// Main thread: the selection through accessibility, else through the copy chord; nothing for a
// blank one.
std::optional<TransformText> read_selection_for_transform(const platform::Desktop& desktop,
                                                          inject::KeyEventBackend& backend);

// The model run of a model transform found by id, with clean-up by a model on for it whatever the
// settings say; nothing usable when it did not change the text.
[[nodiscard]] std::expected<std::string, ModelFailure> run_transform_by_id(const Services& svc, const std::string& text,
                                                                           std::vector<std::string> prompt_terms,
                                                                           const settings::Settings& settings,
                                                                           const std::string& transform_id);

void transform_selection(const Services& svc, const std::string& transform_id);
void spawn_transform_selection(const Services& svc, std::string transform_id);

}  // namespace vorbellix::selection
