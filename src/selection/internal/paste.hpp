#pragma once
// Pasting a text again through the clipboard paste, whatever injection strategy the settings
// choose and without fitting it to the cursor: the last dictation (from memory, else the newest
// history row) and a snippet fired by its own shortcut.
#include <expected>
#include <memory>
#include <string>

#include "inject/injector.hpp"
#include "selection/services.hpp"

namespace vorbellix::selection {

// Handed to the main thread: the settings snapshot, the text and the backend (or why it did not
// open).
struct PasteJob {
  settings::Settings settings;
  std::string text;
  std::expected<std::shared_ptr<inject::KeyEventBackend>, std::string> backend;
};

// Main thread. Pastes the job's text; on failure, or without a backend, the text is left on the
// clipboard.
void paste_last_via_clipboard(const platform::Desktop& desktop, const PasteJob& job);
void paste_snippet(const platform::Desktop& desktop, const PasteJob& job);

void paste_last_dictation(const Services& svc);
void spawn_paste_last(const Services& svc);

void paste_snippet_task(const Services& svc, std::string text);
void spawn_paste_snippet(const Services& svc, std::string text);

}  // namespace vorbellix::selection
