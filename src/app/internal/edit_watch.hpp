#pragma once
// Starting the edit watch of a delivered dictation over the application state: the field is read
// through the current desktop, the edit is kept in the dictation's history row and the web front
// end hears "dictionary://suggestions".
#include <cstdint>

#include "app/state.hpp"
#include "dictionary/observe.hpp"
#include "inject/state.hpp"
#include "settings/settings.hpp"

namespace vorbellix::app {

// Learning from edits is on, privacy mode off and the history kept.
bool edit_watch_allowed(const settings::Settings& settings);

// The watch's hooks over the state; `receiver` and `stop` end its waits.
dictionary::observe::WatchHooks edit_watch_hooks(AppState& state, inject::LastInsertion record, std::int64_t entry_id,
                                                 dictionary::observe::StopReceiver receiver, std::stop_token stop);

// Starts the watch of the dictation whose paste `record` describes and whose history row is
// `entry_id`, on a thread named "edit-watch"; the watch of an earlier dictation still running is
// ended. Delivery calls it after a paste into another application when edit_watch_allowed holds.
void start_edit_watch(AppState& state, inject::LastInsertion record, std::int64_t entry_id);

}  // namespace vorbellix::app
