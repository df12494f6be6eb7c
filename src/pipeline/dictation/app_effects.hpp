#pragma once
// What a dictation asks of the application around it: the few effects that need modules the
// pipeline sits below (the selection commands, the code-editor context, the account's usage, the
// settings publisher). The application implements it once and plugs it into
// the services; each call returns when its effect is done or handed on.
//
// Threads: run_command_mode, run_assistant, offer_free_model, clipboard_text, adapt_to_code_editor,
// remember_ai_edit and record_usage are called from the finishing task (the task runtime);
// watch_corrections from the main thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "front_app/front_app.hpp"
#include "pipeline/last_dictation.hpp"
#include "settings/settings.hpp"

namespace vorbellix::pipeline {

// The text as a focused code editor wants it: rewritten (none: unchanged), with the code
// identifiers it names and the file names it wrote as mentions.
struct CodeEditorText {
  std::optional<std::string> rewritten;
  std::vector<std::string> identifiers;
  std::vector<std::string> file_mentions;
};

class AppEffects {
 public:
  virtual ~AppEffects() = default;

  // The two dictations that do not insert what was said: an instruction for the command-mode
  // target, and a request about the meetings (with the transcript's language). Each ends the
  // dictation itself.
  virtual void run_command_mode(std::string instruction, CommandTarget target) = 0;
  virtual void run_assistant(std::string request, std::optional<std::string> language) = 0;
  // The clean-up model is blocked: offers the free local model once, through the main window.
  virtual void offer_free_model() = 0;
  // The clipboard's text, for the snippet variable; empty when there is none.
  virtual std::string clipboard_text() = 0;
  // The text adapted to the code editor in front, from the context its reader left (unchanged
  // while there is none).
  virtual CodeEditorText adapt_to_code_editor(const std::string& text, const front_app::FrontApp& front,
                                              const settings::Settings& settings) = 0;
  // The model changed `before` into `after`: the undo shortcut's edit.
  virtual void remember_ai_edit(std::string before, std::string after) = 0;
  // A dictation of `words` words was delivered (the account's usage).
  virtual void record_usage(std::uint64_t words) = 0;
  // Watches the user's corrections of the paste just made into another application, for the
  // history row `entry_id`, when the settings let it.
  virtual void watch_corrections(std::int64_t entry_id, const settings::Settings& settings) = 0;
};

}  // namespace vorbellix::pipeline
