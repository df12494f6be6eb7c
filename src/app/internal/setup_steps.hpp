#pragma once
// The set-up step's own steps around the window chrome. The shell's set-up hook loads the
// settings, registers AppState with the application handle (steps 1 to 3), then runs, in order:
//   4  the start-up reports with the running profile, and the predecessor's login item;
//   5  the account session;
//   6  the deep-link listener and the launch links;
//   7  the Keychain takeover;
//   9  the feedback sounds (8, holding off App Nap, has no counterpart on Linux);
//   10 the keep-awake reaper, the launch warm-up and the residency keeper threads;
//   11 the memory-pressure watcher;
// then gives the windows their form (12), and ends with
//   13 the stored meetings and the meeting services;
//   14 the background tasks.
// A step that cannot do its work logs and lets the application run on without it; only a thread
// that cannot be made ends the process.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "account/session.hpp"
#include "audio/feedback.hpp"
#include "platform/shell.hpp"

namespace vorbellix::app {

struct AppState;

// Step 5: installs the account runtime, restores the account state from the settings and the
// kept session (signed out while accounts are off), sends "account://changed" once, starts what
// the account needs and the periodic refresh of the profiles. With accounts on, the kept session
// is read on a worker ("account-restore") and the rest follows on the main thread once it is read,
// so the step returns without waiting for the secret store.
void restore_account_session(platform::Shell& app);

// Step 6: the listener for "deep-link://new-url", then the links the application was opened with,
// one by one in the deep-link facility's order.
// The account's own handlers work with the state's runtime.
void account_link_event(platform::Shell& app, const core::json::Json& payload);
void account_deep_link(platform::Shell& app, const std::string& url);
struct DeepLinkHandlers {
  std::function<void(platform::Shell&, const core::json::Json& payload)> on_event = account_link_event;
  std::function<void(platform::Shell&, const std::string& url)> on_link = account_deep_link;
};
void listen_for_deep_links(platform::Shell& app, const DeepLinkHandlers& handlers = {});

// Step 9: records the sounds folder and loads the players of the settings' theme.
void prepare_feedback_sounds(platform::Shell& app);

// The keep-awake reaper: forever, sleep 60 s, then have the main thread stop the keep-awake player
// of `feedback` once its deadline has passed. `sleep` answering false ends it (tests only).
using ReaperSleep = std::function<bool(std::chrono::milliseconds)>;
void run_keep_awake_reaper(const ReaperSleep& sleep, std::shared_ptr<audio::feedback::FeedbackState> feedback,
                           std::shared_ptr<const core::Clock> clock);
// The reaper's job on the main thread, deadlines read on `clock`.
void reap_keep_awake(audio::feedback::FeedbackState& feedback, const core::Clock& clock);

// Step 13: recovery of interrupted meetings, meeting retention, the dictionary echo pass, the call
// watcher and the thread "meeting-reminders".
void start_meeting_tasks(platform::Shell& app);

struct SetupSteps {
  std::function<void(platform::Shell&)> report_startup;           // 4
  std::function<void(platform::Shell&)> restore_account;          // 5
  std::function<void(platform::Shell&)> listen_for_links;         // 6
  std::function<void(platform::Shell&)> start_keychain_takeover;  // 7
  std::function<void(platform::Shell&)> prepare_sounds;           // 9
  std::function<void(platform::Shell&)> start_model_threads;      // 10
  std::function<void(platform::Shell&)> watch_memory_pressure;    // 11
  std::function<void(platform::Shell&)> meeting_tasks;            // 13
  std::function<void(platform::Shell&)> background_tasks;         // 14
};
SetupSteps default_setup_steps();

void run_steps_before_chrome(platform::Shell& app, const SetupSteps& steps);
void run_steps_after_chrome(platform::Shell& app, const SetupSteps& steps);

}  // namespace vorbellix::app
