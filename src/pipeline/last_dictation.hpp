#pragma once
// Records that outlive one dictation and that the actions on written text read: the last finished
// dictation, and the text a command-mode dictation is about to edit.
#include <optional>
#include <string>
#include <vector>

namespace vorbellix::pipeline {

// Filled when a dictation ends without being cancelled.
struct LastDictation {
  std::string source_text;  // the text handed to the clean-up step
  std::string final_text;   // the text delivered
  std::vector<std::string> transform_ids;  // the transforms chosen for the dictation, in order
  bool operator==(const LastDictation&) const = default;
};

// The text a command-mode dictation's instruction applies to; taken by the finishing task.
struct CommandTarget {
  std::string text;
  bool from_selection = false;  // the user's selection; else the last dictation's text
  bool operator==(const CommandTarget&) const = default;
};

}  // namespace vorbellix::pipeline
