#pragma once
// Shortcut actions and their dispatch: what each global shortcut names, the phases the hotkey
// thread reports for it, and what each action does in each phase. Dictation steps are posted to
// the dictation worker; the one-shot actions run their handler on the hotkey thread, and those
// handlers hand their work on to tasks of their own.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::hotkey {

class HotkeyAction {
 public:
  // In discriminant order.
  enum class Kind : std::uint8_t {
    PushToTalk,
    HandsFree,
    Scratchpad,
    Snippet,
    Transform,
    PasteLast,
    UndoEdit,
    CommandMode,
    Cancel,
    RepolishLast,
    TranslateSelection,
    Notetaker,
    Mark,
    Assistant,
    Translate,
  };

  HotkeyAction(Kind kind) : kind_(kind) {}  // NOLINT: an action without an id is its kind
  static HotkeyAction snippet(std::string id);
  static HotkeyAction transform(std::string id);

  Kind kind() const { return kind_; }
  // The snippet or transform id; empty for the other kinds.
  const std::string& id() const;
  // The log form: the variant name, and for Snippet and Transform the id in double quotes within
  // parentheses (`Snippet("sig")`).
  std::string debug() const;
  // PushToTalk, HandsFree, CommandMode, Assistant and Translate: the ones that can record.
  bool starts_dictation() const;

  bool operator==(const HotkeyAction& o) const { return kind_ == o.kind_ && id() == o.id(); }

 private:
  HotkeyAction(Kind kind, std::string id);
  Kind kind_;
  // Shared, so that copying an action on the event path never allocates.
  std::shared_ptr<const std::string> id_;
};

enum class ActionPhase : std::uint8_t { Down = 0, Start = 1, Up = 2, Abort = 3 };

// The settings key of a named shortcut ("scratchpad", "paste_last", …, the eleven keys of the
// hotkeys section beside the two dictation bindings) to its action; "unknown shortcut {}" for any
// other name.
[[nodiscard]] std::expected<HotkeyAction, std::string> action_for_shortcut(std::string_view name);

// The dictation worker's jobs that shortcuts post.
enum class WorkerJob : std::uint8_t {
  ArmDictation,
  BeginDictation,
  StartHandsFree,
  StopDictation,
  StartCommandMode,
  CancelDictation,
  StartAssistant,
  StartTranslate,
  CancelRecording,
};
std::string_view job_name(WorkerJob job);

// What dispatch needs of the application.
class ActionSink {
 public:
  virtual ~ActionSink() = default;
  // The pipeline state is Idle (a poisoned lock counts as not idle).
  virtual bool pipeline_idle() = 0;
  // A press is armed and not yet taken.
  virtual bool is_armed() = 0;
  // The hands-free flag that tells the arming job whether its press is hands-free; written with
  // release ordering before the job is posted.
  virtual void set_hands_free(bool on) = 0;
  // Hands the job to the dictation worker and returns at once.
  virtual void post(WorkerJob job) = 0;
  // Runs the handler of a one-shot action (Scratchpad, Snippet, Transform, PasteLast, UndoEdit,
  // RepolishLast, TranslateSelection, Notetaker, Mark) on the calling thread.
  virtual void run_one_shot(const HotkeyAction& action) = 0;
};

namespace tap {

// What the action does in the phase; runs on the caller's thread (the hotkey thread) and never
// waits for a dictation.
void dispatch_action(ActionSink& sink, const HotkeyAction& action, ActionPhase phase);

}  // namespace tap

}  // namespace vorbellix::hotkey
