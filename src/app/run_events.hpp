#pragma once
// The run-loop events: closing windows never quits; an exit request with a code is held once while
// a dictation is being finished and once for the sync flush; the exit clean-up releases the output, the local models and the meeting workers
// within fixed limits; a reopen brings the main window back.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "platform/shell.hpp"

namespace vorbellix::secrets {
class SecretStore;
}

namespace vorbellix::app {

// The secret store the launch opened, which the shell keeps for the exit clean-up of a run whose
// state was never made (a state holds the same store).
struct LaunchSecretStore {
  std::shared_ptr<secrets::SecretStore> store;
};
void keep_launch_secret_store(platform::Shell& app, std::shared_ptr<secrets::SecretStore> store);

// Swapped to true by the first exit request with a code that could be held; never reset.
std::atomic<bool>& exit_held_once();

// How the clean-up's bounded waits read the time and sleep (tests replace both).
struct ExitWaits {
  std::shared_ptr<const core::Clock> clock;
  std::function<void(std::chrono::milliseconds)> sleep;
};
ExitWaits real_exit_waits();

inline constexpr std::chrono::milliseconds kModelUnloadWait{5000};
// How long the first quit waits for a dictation being finished (transcribed, cleaned up, written to
// the history and delivered) before it goes on.
inline constexpr std::chrono::milliseconds kDictationWait{30000};
inline constexpr std::chrono::milliseconds kHolderWait{3000};
inline constexpr std::chrono::milliseconds kWaitStep{50};

// Called by the shell's loop on the main thread.
void on_run_event(platform::Shell& app, platform::RunEvent& event);

// The exit clean-up, in its order; returns when the process may end.
void exit_cleanup(platform::Shell& app, const ExitWaits& waits);

// Waits until `done` answers true, looking every step, for at most `limit` from now; true when it did.
bool wait_bounded(const std::function<bool()>& done, std::chrono::milliseconds limit, const ExitWaits& waits);

}  // namespace vorbellix::app
