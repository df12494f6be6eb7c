/*
 * Turns shortcut names into hotkey actions, and the phases of a key press into worker jobs. An
 * action is a kind plus an optional id, and its kind alone decides what dispatch_action does in
 * each phase. Down arms a dictation, Start begins the work, Up ends a held dictation and Abort
 * cancels one. The dispatcher keeps no state of its own: it asks the sink whether the pipeline is
 * idle or armed, and sends its jobs, the hands-free flag and one-shot actions back to it.
 */
#include "hotkey/action.hpp"

#include <array>

#include <fmt/format.h>

namespace vorbellix::hotkey {

namespace {

using Kind = HotkeyAction::Kind;

// Indexed by the numeric value of Kind, so the order must follow the enum, and a new kind needs
// its name at the same position.
constexpr std::array<std::string_view, 15> kKindNames = {
    "PushToTalk", "HandsFree",    "Scratchpad",         "Snippet",   "Transform",
    "PasteLast",  "UndoEdit",     "CommandMode",        "Cancel",    "RepolishLast",
    "TranslateSelection", "Notetaker", "Mark", "Assistant", "Translate",
};

struct NamedShortcut {
  std::string_view name;
  Kind kind;
};
// Push-to-talk, hands-free, snippet and transform have no entry, so action_for_shortcut returns an
// error for them.
constexpr std::array<NamedShortcut, 11> kNamedShortcuts = {{
    {"scratchpad", Kind::Scratchpad},
    {"paste_last", Kind::PasteLast},
    {"undo_edit", Kind::UndoEdit},
    {"command_mode", Kind::CommandMode},
    {"cancel", Kind::Cancel},
    {"repolish_last", Kind::RepolishLast},
    {"translate_selection", Kind::TranslateSelection},
    {"notetaker", Kind::Notetaker},
    {"mark", Kind::Mark},
    {"assistant", Kind::Assistant},
    {"translate", Kind::Translate},
}};

// Indexed by the value of WorkerJob in job_name, so both orders must match.
constexpr std::array<std::string_view, 9> kJobNames = {
    "arm_dictation",      "begin_dictation",  "start_hands_free", "stop_dictation",  "start_command_mode",
    "cancel_dictation",   "start_assistant",  "start_translate",  "cancel_recording",
};

// id() returns a reference, so the empty case needs a string that outlives the call.
const std::string& empty_id() {
  static const std::string empty;
  return empty;
}

}  // namespace

// The id is shared and immutable, so copies of an action point to one string instead of
// duplicating it.
HotkeyAction::HotkeyAction(Kind kind, std::string id)
    : kind_(kind), id_(std::make_shared<const std::string>(std::move(id))) {}

HotkeyAction HotkeyAction::snippet(std::string id) { return HotkeyAction(Kind::Snippet, std::move(id)); }
HotkeyAction HotkeyAction::transform(std::string id) { return HotkeyAction(Kind::Transform, std::move(id)); }

const std::string& HotkeyAction::id() const { return id_ ? *id_ : empty_id(); }

std::string HotkeyAction::debug() const {
  const std::string_view name = kKindNames[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::Snippet || kind_ == Kind::Transform) return fmt::format("{}(\"{}\")", name, id());
  return std::string(name);
}

bool HotkeyAction::starts_dictation() const {
  switch (kind_) {
    case Kind::PushToTalk:
    case Kind::HandsFree:
    case Kind::CommandMode:
    case Kind::Assistant:
    case Kind::Translate:
      return true;
    default:
      return false;
  }
}

// The match is exact and case-sensitive, and an unknown name comes back in the error text.
std::expected<HotkeyAction, std::string> action_for_shortcut(std::string_view name) {
  for (const NamedShortcut& s : kNamedShortcuts) {
    if (s.name == name) return HotkeyAction(s.kind);
  }
  return std::unexpected(fmt::format("unknown shortcut {}", name));
}

std::string_view job_name(WorkerJob job) { return kJobNames[static_cast<std::size_t>(job)]; }

namespace tap {

namespace {

// The worker job of each action's Start, where it posts one.
std::optional<WorkerJob> start_job(Kind kind) {
  // An empty result sends the action to run_one_shot. HandsFree also lands in the default, but
  // dispatch_action deals with it before calling here.
  switch (kind) {
    case Kind::PushToTalk:
      return WorkerJob::BeginDictation;
    case Kind::CommandMode:
      return WorkerJob::StartCommandMode;
    case Kind::Cancel:
      return WorkerJob::CancelDictation;
    case Kind::Assistant:
      return WorkerJob::StartAssistant;
    case Kind::Translate:
      return WorkerJob::StartTranslate;
    default:
      return std::nullopt;
  }
}

}  // namespace

void dispatch_action(ActionSink& sink, const HotkeyAction& action, ActionPhase phase) {
  const Kind kind = action.kind();
  // The dictations that a release ends: every dictation start but the hands-free one, which ends
  // by a second press.
  const bool held_dictation = action.starts_dictation() && kind != Kind::HandsFree;
  switch (phase) {
    case ActionPhase::Down:
      if (held_dictation) {
        // Clears a flag that an earlier hands-free press may have left set, before the new
        // dictation is armed.
        sink.set_hands_free(false);
        sink.post(WorkerJob::ArmDictation);
      } else if (kind == Kind::HandsFree && sink.pipeline_idle()) {
        // Reached only when the pipeline is idle, so the press that ends a running hands-free
        // dictation doesn't arm another.
        sink.set_hands_free(true);
        sink.post(WorkerJob::ArmDictation);
      }
      return;
    case ActionPhase::Start:
      if (kind == Kind::HandsFree) {
        // The conditional applies to the whole "armed or idle" test. A first press is armed by
        // Down and starts; on a second press, with the pipeline busy and nothing armed, the same
        // key posts StopDictation.
        sink.post(sink.is_armed() || sink.pipeline_idle() ? WorkerJob::StartHandsFree : WorkerJob::StopDictation);
      } else if (const auto job = start_job(kind)) {
        sink.post(*job);
      } else {
        sink.run_one_shot(action);
      }
      return;
    case ActionPhase::Up:
      // Releasing a hands-free key does nothing, which lets the dictation run on until the next
      // press.
      if (held_dictation) sink.post(WorkerJob::StopDictation);
      return;
    case ActionPhase::Abort:
      // Unlike Up, this includes hands-free, since its Down may have armed a recording too.
      if (action.starts_dictation()) sink.post(WorkerJob::CancelRecording);
      return;
  }
}

}  // namespace tap

}  // namespace vorbellix::hotkey
