/*
 * Follows a pasted dictation for the user's corrections and stores them with its history row.
 * start_edit_watch swaps its stop sender into the shared state, which ends an earlier watch, and
 * starts a worker. The worker builds its hooks with edit_watch_hooks and gives them to
 * observe::watch_edits, which reads, waits and stores through them.
 */
#include "app/internal/edit_watch.hpp"

#include <utility>

#include "app/internal/insertion.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "history/db.hpp"
#include "inject/ax.hpp"
#include "pipeline/events.hpp"
#include "platform/shell.hpp"

namespace vorbellix::app {

namespace observe = dictionary::observe;

bool edit_watch_allowed(const settings::Settings& s) {
  return s.dictionary.learn_from_edits && !s.privacy.privacy_mode && s.history.enabled;
}

// The hooks hold the state by reference, so it must outlive the worker that uses them.
observe::WatchHooks edit_watch_hooks(AppState& state, inject::LastInsertion record, std::int64_t entry_id,
                                     observe::StopReceiver receiver, std::stop_token stop) {
  observe::WatchHooks hooks;
  hooks.read = [&state, record = std::move(record)]() -> observe::EditReadResult {
    // Retry stands if the callback is not called. The callback writes to this local, so it has to
    // run before read_edited_region returns.
    observe::EditReadResult out = observe::Retry{};
    inject::ax::read_edited_region(insertion_state(state).desktop, record,
                                   [&out](observe::EditReadResult r) { out = std::move(r); });
    return out;
  };
  hooks.wait = [receiver = std::move(receiver), stop = std::move(stop)](std::chrono::milliseconds limit) mutable {
    return receiver.wait_for(limit, stop);
  };
  // Settings are read anew on each call, so turning learning off also reaches a watch already
  // running.
  hooks.learning_allowed = [&state] { return edit_watch_allowed(settings_snapshot(state)); };
  hooks.store = [&state, entry_id](const std::string& edited, const std::optional<std::string>& corrections)
      -> std::expected<observe::Kept, std::string> {
    auto g = state.history.lock();
    if (!g || !(*g)->has_value()) return observe::Kept::NoStore;
    history::HistoryDb& h = ***g;
    const db::Arg stored = corrections ? db::Arg(*corrections) : db::Arg(std::nullopt);
    VX_TRY_AS(db::execute(h.conn, "UPDATE entries SET edited_text = ?1, corrections = ?2 WHERE id = ?3",
                          {edited, stored, entry_id}), core::message_of);
    // Reached only after the update succeeded, and still under the history lock.
    history::db::capture_changed_rows(h, vorbellix_sync::RecordKind::Dictation,
                                      history::db::sync_ids_where(h, "entries", "id = ?1", entry_id));
    return observe::Kept::Written;
  };
  hooks.announce = [&state] {
    platform::Shell* shell = nullptr;
    if (auto g = state.windows.app_handle.lock()) shell = **g;
    if (shell) (void)pipeline::emit_json_event(*shell, observe::kSuggestionsEvent, std::nullopt);
  };
  return hooks;
}

void start_edit_watch(AppState& state, inject::LastInsertion record, std::int64_t entry_id) {
  auto [sender, receiver] = observe::stop_channel();
  std::shared_ptr<observe::StopSender> previous;
  if (auto g = state.dictation.edit_watch_stop.lock()) previous = std::exchange(**g, sender);
  previous.reset();  // closes the channel of a watch still running
  // Copied before record is moved into the closure.
  std::string pasted = record.text;
  try {
    state.workers.start("edit-watch", [&state, record = std::move(record), entry_id, receiver = std::move(receiver),
                                       pasted = std::move(pasted)](std::stop_token stop) mutable {
      const auto hooks = edit_watch_hooks(state, std::move(record), entry_id, std::move(receiver), std::move(stop));
      observe::watch_edits(hooks, pasted, *state.clock);
    });
  } catch (const std::system_error& e) {
    // A thread that cannot start costs only the watch; the text is already pasted.
    core::log::warn(observe::kLogTarget, "edit watch: could not start ({})", e.what());
  }
}

}  // namespace vorbellix::app
