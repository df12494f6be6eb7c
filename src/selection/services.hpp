#pragma once
// What the actions on written text reach: the shell (events, the bar), the dictation's shared
// state (settings, pipeline state, the last dictation, the command-mode target), the insertion
// slots (desktop, key-event backend, the last inserted text), the undo record, the history, and
// the language models behind narrow seams the composition root fills.
//
// Every action is one task. Its accessibility, pasteboard and key-event work runs in closures on
// the main thread, each answer awaited at most 5 s; slots are locked one at a time.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "history/db.hpp"
#include "inject/last_ai_edit.hpp"
#include "inject/state.hpp"
#include "llm/provider.hpp"
#include "pipeline/shared_state.hpp"
#include "settings/settings.hpp"

namespace vorbellix::selection {

inline constexpr std::string_view kTarget = "vorbellix_lib";
inline constexpr std::string_view kPolishTarget = "vorbellix_lib::pipeline::polish";

// One model run of an action: a single transform on the text, or (cleanup_step) the clean-up step
// of a dictation over a list of transforms with the model allowed.
struct ModelAsk {
  std::string text;
  std::vector<settings::Transform> transforms;
  bool cleanup_step = false;
  std::vector<std::string> prompt_terms;
  settings::Settings settings;
};

// Why a model run changed nothing: it ran out of time, or gave nothing usable (the input was kept,
// no model transform changed the text, the model failed).
struct ModelFailure {
  bool timed_out = false;
};

// The polishing seam: the changed text, or why there is none.
using ModelStep = std::function<std::expected<std::string, ModelFailure>(const ModelAsk&)>;

// The provider checks and lookups of the language-model subsystem.
struct ModelAccess {
  // Nothing when the provider can serve the model now, else the message for the user.
  std::function<std::optional<std::string>(std::string_view provider, std::string_view model)> resolve;
  // As far as keys and sign-in go.
  std::function<bool(std::string_view provider)> ready;
  // For "ollama": whether the local server answers; true for every other provider.
  std::function<bool(std::string_view provider)> server_answers;
  std::function<llm::ProviderPtr(std::string_view provider)> provider_for_id;
};

struct Services {
  platform::Shell& app;
  pipeline::SharedState& shared;
  inject::InsertionState insertion;
  inject::LastAiEditSlot& last_ai_edit;
  history::HistoryLock& history;
  ModelStep model;  // empty: every model run gives nothing usable
  ModelAccess models;
  // Runs a task; empty: on the task runtime's blocking pool.
  std::function<void(std::function<void()>)> spawn;
  // The 20 ms pauses of the wait for an idle pipeline; empty: the steady clock.
  std::function<void(std::chrono::milliseconds)> sleep;
  // For a dictation's own branch: false once the dictation was cancelled (the cancel ended it and
  // a newer one may be running). Empty: never cancelled.
  std::function<bool()> current;
};

// Runs the task as the services say.
void spawn_task(const Services& svc, std::function<void()> task);

// Runs fn on the main thread and waits at most 5 s for its answer; none, with the error line
// "could not reach the main thread: {}" or "the main thread did not answer within 5s", otherwise.
template <class F>
auto on_main_answer(F&& fn) -> std::optional<std::invoke_result_t<F>> {
  if (!core::is_main_thread() && !core::MainLoop::get()) {
    core::log::error(kTarget, "could not reach the main thread: {}", "the main loop is not running");
    return std::nullopt;
  }
  auto r = core::on_main(std::forward<F>(fn));
  if (!r) {
    core::log::error(kTarget, "{}", r.error().message());
    return std::nullopt;
  }
  return *std::move(r);
}

// Blocks the task for the duration, through the services' sleep when they have one.
void pause(const Services& svc, std::chrono::milliseconds duration);

// The press of the shortcut that started an action holds the keyboard until its key comes up (an
// X server grab), and meanwhile the front window has lost the focus to it: its toolkit shows no
// active window and no focused element, and keys sent to it go nowhere. Waits, polling the front
// application from the main thread, until it shows an active window again, at most 1 s. An
// application that is not in the accessibility tree, or already shows one, goes on at once.
void await_focus_back(const Services& svc);

// Whether the front application shows no active window right now, as while a held shortcut keeps the
// keyboard: what it has selected cannot be read until the shortcut lets go.
bool front_window_hidden(const Services& svc);

// Puts the text on the clipboard on the main thread, waiting at most 5 s.
void copy_on_main(const platform::Desktop& desktop, const std::string& text);

// Sends "pipeline://state" polishing (with the mode id) and shows the bar's working look.
void start_polishing(const Services& svc, std::optional<std::string> mode_id);
// Sends the idle state (restoring a silenced output) and the bar's plain look.
void end_polishing(const Services& svc);
void emit_error(const Services& svc, std::string_view code, std::string message,
                std::optional<std::string> action = std::nullopt);

// What an action says when its new text could not replace the old one and went to the clipboard.
inline constexpr std::string_view kNotReplacedText =
    "Copied to clipboard — this app would not let us replace the selection";

inline constexpr std::string_view kNotRunningText =
    "{} is not running — start it, or choose a cloud provider in Settings";

// Why the provider cannot run the model now (its resolver's message, or the down message with the
// provider's id when its local server does not answer); nothing when it can.
std::optional<std::string> provider_problem(const Services& svc, const std::string& provider, const std::string& model,
                                            std::string_view down_message = kNotRunningText);

// The provider and model check before a model run: true when both can answer, else the "model"
// error has been sent with "Open Settings".
bool check_provider(const Services& svc, const std::string& provider, const std::string& model,
                    std::string_view down_message = kNotRunningText);

// Why the newest history row gave no text.
struct HistoryMiss {
  enum class Kind { Poisoned, Off, Failed, Empty };
  Kind kind = Kind::Empty;
  std::string error;  // Failed: the database's error
};

// The newest history row's cleaned text, else its raw transcript (newest `created_at` first, ties
// by the larger id).
[[nodiscard]] std::expected<std::string, HistoryMiss> newest_history_text(history::HistoryLock& history);

}  // namespace vorbellix::selection
