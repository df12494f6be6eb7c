/*
 * Holds the work done at start around the installation of the windows, as a set of replaceable
 * steps, and the two functions that run them in order. Before the windows come the start report,
 * the account session, links, the keychain takeover, sounds, model threads and the memory watch;
 * meeting and background tasks follow after. Slow or endless work goes to the state's workers,
 * which are joined at quit, and results that touch the shell are posted back to the main thread.
 * The steps need the state and its calendar clients to exist already.
 */
#include "app/internal/setup_steps.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "account/profiles.hpp"
#include "account/session.hpp"
#include "app/internal/account_hooks.hpp"
#include "app/internal/background_tasks.hpp"
#include "app/internal/hotkey_listener.hpp"
#include "app/internal/models.hpp"
#include "app/internal/reminders.hpp"
#include "app/memory_pressure.hpp"
#include "app/state.hpp"
#include "audio/feedback.hpp"
#include "commands/warmup.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/threads.hpp"
#include "launcher/startup.hpp"
#include "llm/vorbellix_api.hpp"
#include "meeting/calls/detect.hpp"
#include "meeting/calls/watch.hpp"
#include "meeting/import/reprocess.hpp"
#include "meeting/session/startup_recovery.hpp"
#include "meeting/store/store.hpp"
#include "platform/plugins/deep_link.hpp"
#include "secrets/store.hpp"

namespace vorbellix::app {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";
constexpr std::chrono::seconds kReaperPeriod{60};

// abort runs no exit handlers and no destructors, so the message is flushed first.
[[noreturn]] void die(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::abort();
}

// A long-lived thread of the application (unnamed when `name` is empty), joined at quit; one that
// cannot be made ends the process with `failure`.
void spawn_worker(platform::Shell& app, std::string name, std::function<void(std::stop_token)> body,
                  const char* failure = "failed to spawn thread") {
  try {
    app_state(app).workers.start(std::move(name), std::move(body));
  } catch (const std::system_error&) {
    die(failure);
  }
}

// Looks beside the executable, not in the working directory: for /opt/x/bin/app,
// "resources/sounds" gives /opt/x/bin/resources/sounds. The error_code overload turns a failed
// look-up into an empty answer instead of an exception.
std::optional<std::filesystem::path> resource_dir(std::string_view relative) {
  const auto exe = core::paths::executable_path();
  if (!exe) return std::nullopt;
  std::error_code ec;
  auto dir = exe->parent_path() / relative;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

}  // namespace

// The runtime is loaded after install_account_runtime, and begin_launch comes before either
// branch. Both branches then finish the launch first and refresh the inactive sessions second;
// only the thread that reads the session differs.
void restore_account_session(platform::Shell& app) {
  install_account_runtime(app);
  const auto account = app_state(app).account.load();
  const bool enabled = settings_snapshot(app_state(app)).account.enabled;
  account::begin_launch(*account, enabled);
  // With the account switched off, the read is told so and the launch is finished right here,
  // before the next step runs.
  if (!enabled) {
    account::finish_launch(*account, app, account::read_launch_session(*account, false));
    account::spawn_inactive_refresh(*account, app);
    return;
  }
  // The kept session is read on a worker: a locked keyring holds the read until its dialog is
  // answered, and the main thread has windows to paint meanwhile. Once quit has begun (the workers
  // are asked to stop) or the shell is going, the answer is dropped.
  std::weak_ptr<AppState> alive = try_app_state(app);
  // Neither this reference nor the weak state keeps its object alive, so a read that takes long
  // does not hold up the shutdown.
  const platform::ShellRef shell = app.ref();
  spawn_worker(app, "account-restore", [shell, alive, account](std::stop_token stop) {
    // Its one write (an item moved under the profile's name) is made again at the next launch when
    // quitting cuts it short; nothing is removed before its copy is kept.
    const secrets::CancelAtQuit cancellable;
    // Shared so that the posted closure can be copied without copying the session.
    auto read = std::make_shared<const account::LaunchSession>(account::read_launch_session(*account, true));
    // The checks are made when the main thread gets to the closure, not when the read ends,
    // because quit can begin between the two.
    post_to_main([shell, alive, stop, read, account] {
      const auto use = shell.lock();
      if (!use || stop.stop_requested() || alive.expired()) return;
      account::finish_launch(*account, *use, *read);
      account::spawn_inactive_refresh(*account, *use);
    });
  });
}

void account_link_event(platform::Shell& app, const core::json::Json& payload) {
  // Loaded for each event and not kept, so the event goes to the runtime the state holds at that
  // time.
  const auto account = app_state(app).account.load();
  account::links::handle_link_event(*account, app, payload);
}

void account_deep_link(platform::Shell& app, const std::string& url) {
  const auto account = app_state(app).account.load();
  account::links::handle_deep_link(*account, app, url);
}

void listen_for_deep_links(platform::Shell& app, const DeepLinkHandlers& handlers) {
  // Listening starts before the links already received are read, so one that arrives between the
  // two steps is not missed.
  app.listen(std::string(platform::plugins::kNewUrlEvent), handlers.on_event);
  // A shell built without the deep-link facility was opened with no links.
  const auto* links = app.plugin<platform::plugins::DeepLinkPlugin>();
  if (!links) return;
  if (auto urls = links->current())
    for (const auto& url : *urls) handlers.on_link(app, url);
}

void prepare_feedback_sounds(platform::Shell& app) {
  const auto theme = settings_snapshot(app_state(app)).general.sounds.theme;
  audio::feedback::FeedbackState& feedback = *app_state(app).feedback;
  // The folder is set before load_players is given the same feedback state. A folder that does not
  // exist is stored as an empty value.
  if (auto dir = feedback.sounds_dir.lock()) **dir = resource_dir("resources/sounds");
  if (auto cache = feedback.players.lock()) {
    // The new players are in the slot before the old ones are released, and both happen under the
    // slot's lock, so no other holder of that lock sees released players.
    auto old = std::exchange(**cache, audio::feedback::load_players(feedback, theme));
    audio::feedback::release_players(old);
  }
}

void reap_keep_awake(audio::feedback::FeedbackState& feedback, const core::Clock& clock) {
  audio::feedback::expire_keep_awake(feedback, clock);
}

// Runs until the sleep answers false. The first look comes after one full period, so something
// that runs out at 61 s is met by the look at 120 s. The look itself is posted to the main thread,
// and the shared pointers keep what it needs alive even if this thread has ended by then.
void run_keep_awake_reaper(const ReaperSleep& sleep, std::shared_ptr<audio::feedback::FeedbackState> feedback,
                           std::shared_ptr<const core::Clock> clock) {
  while (sleep(kReaperPeriod)) post_to_main([feedback, clock] { reap_keep_awake(*feedback, *clock); });
}

// Interrupted, expired and echo-marked data in the store is dealt with on the calling thread
// before calls are followed and the reminder thread starts.
void start_meeting_tasks(platform::Shell& app) {
  auto& state = app_state(app);
  meeting::importer::recover_interrupted_meetings(app, state.meetings);
  meeting::store::purge_expired_meetings(state.meetings.db, settings_snapshot(state), *state.clock);
  meeting::session::remove_dictionary_echo(state.meetings.db, settings_snapshot(state));
  state.meetings.calls.follow(app.ref(), state.workers, settings_snapshot(state));
  // A plain pointer is enough: the exit clean-up joins the workers while it still has the shell.
  platform::Shell* shell = &app;
  spawn_worker(
      app, "meeting-reminders",
      [shell](std::stop_token stop) {
        meeting::calls::watch::reminder_thread_main(reminder_services(*shell, stop));
      },
      "the reminder thread starts");
}

// The run functions call the steps without checking them, so a caller that builds its own set must
// fill in every one, if only with a function that does nothing.
SetupSteps default_setup_steps() {
  SetupSteps s;
  s.report_startup = [](platform::Shell& app) {
    llm::vorbellix_api::log_configured_base();
    // A shell that the launch did not build (a test's) has nothing to report.
    const auto handoff = app.state().try_get<launcher::startup::Handoff>();
    launcher::startup::report_and_remove_login_item(
        handoff ? *handoff : launcher::startup::Handoff{},
        [state = try_app_state(app)] {
          // The profile id is read when the callback runs, and the captured pointer keeps the
          // state alive until then.
          if (state) core::log::info(kTarget, "running as profile {}", state->account.load()->profile.id);
        });
  };
  s.restore_account = [](platform::Shell& app) { restore_account_session(app); };
  s.listen_for_links = [](platform::Shell& app) { listen_for_deep_links(app); };
  s.start_keychain_takeover = [](platform::Shell& app) {
    auto& state = app_state(app);
    // The callback loads the calendar clients only when it runs; they were stored before the first
    // step.
    launcher::startup::start_keychain_takeover(
        state.workers, state.secrets,
        [&state] { calendar::google::spawn_retire_gmail_connection(state.calendars.load()); });
  };
  s.prepare_sounds = prepare_feedback_sounds;
  s.start_model_threads = [](platform::Shell& app) {
    // Feedback and clock are shared, not reached through the state, because a posted look may
    // still be waiting after the worker has ended.
    spawn_worker(app, {}, [feedback = app_state(app).feedback, clock = app_state(app).clock](std::stop_token stop) {
      run_keep_awake_reaper([stop](std::chrono::milliseconds d) { return core::threads::sleep_for(stop, d); },
                            feedback, clock);
    });
    // The state outlives both: its workers are joined before its members go.
    AppState& state = app_state(app);
    // The warm-up is given no stop token, so the join at quit waits for it to return.
    spawn_worker(app, {}, [&state](std::stop_token) {
      auto services = warmup_services(state);
      commands::warm_local_model_at_launch(services);
    });
    spawn_worker(app, {}, [&state, engines = state.speech.local](std::stop_token stop) {
      commands::keep_speech_model_resident(
          engines, [stop](std::chrono::seconds d) { return core::threads::sleep_for(stop, d); }, *state.clock);
    });
  };
  s.watch_memory_pressure = [](platform::Shell& app) {
    auto& state = app_state(app);
    // Gets the same speech engines and local model door that the other steps use, so pressure acts
    // on the models really in memory.
    start_memory_pressure_watcher(psi_pressure_source(), state.workers, state.pressure_sources, state.speech.local,
                                  state.models.local_model);
  };
  s.meeting_tasks = start_meeting_tasks;
  s.background_tasks = [](platform::Shell& app) { start_background_tasks(app, default_background_services()); };
  return s;
}

// The account comes before the links: a link the application was opened with is handled at once,
// on a runtime for which begin_launch must already have been called.
void run_steps_before_chrome(platform::Shell& app, const SetupSteps& s) {
  s.report_startup(app);
  s.restore_account(app);
  s.listen_for_links(app);
  s.start_keychain_takeover(app);
  s.prepare_sounds(app);
  s.start_model_threads(app);
  s.watch_memory_pressure(app);
}

// These wait for the windows because install_window_chrome also installs the meeting services.
void run_steps_after_chrome(platform::Shell& app, const SetupSteps& s) {
  s.meeting_tasks(app);
  s.background_tasks(app);
}

}  // namespace vorbellix::app
