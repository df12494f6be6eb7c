#pragma once
// The part of the application state that a dictation reads and writes, and the ways to reach it
// from any thread.
//
// The application state derives from SharedState, and the set-up step files the same object in the
// shell's registry under both types, so the pipeline reaches its members without knowing the rest
// of the application. Each member has its own lock or is an atomic; a job takes one lock at a time
// for one read, take or write. Counters use sequentially consistent read-modify-write; flags are
// stored with release and read with acquire ordering, or exchanged.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio/capture_stream.hpp"
#include "audio/capture_thread.hpp"
#include "audio/feedback.hpp"
#include "audio/output.hpp"
#include "audio/voice_detector.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/runtime.hpp"
#include "dictionary/observe.hpp"
#include "dictionary/prompt_terms.hpp"
#include "pipeline/ahead.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/dictation/app_effects.hpp"
#include "core/threads.hpp"
#include "core/time_zone.hpp"
#include "hotkey/channel.hpp"
#include "history/db.hpp"
#include "inject/state.hpp"
#include "llm/cli/status.hpp"
#include "front_app/front_app.hpp"
#include "pipeline/hover.hpp"
#include "pipeline/job.hpp"
#include "pipeline/polish/cleanup_step.hpp"
#include "pipeline/polish/polish.hpp"
#include "pipeline/session.hpp"
#include "pipeline/transforms/rules.hpp"
#include "pipeline/last_dictation.hpp"
#include "pipeline/state.hpp"
#include "pipeline/worker.hpp"
#include "platform/audio_input.hpp"
#include "platform/output_volume.hpp"
#include "settings/settings.hpp"
#include "stt/engine_choice.hpp"
#include "stt/model_plan.hpp"
#include "stt/speech_engines.hpp"
#include "stt/warmup.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::pipeline {

// State 1 while a warm-up loads the speech model; waiters wait on `changed` while it is 1.
struct WarmupGate {
  std::mutex m;
  std::condition_variable changed;
  std::uint8_t state = 0;
};

// The press from key-down until Start, Up or Abort takes it.
struct ArmedPress {
  std::optional<settings::Mode> mode;      // the mode picked for the front application
  std::optional<std::string> open_error;   // why the microphone did not open; shown only at Start
  std::chrono::steady_clock::time_point pressed_at{};
};

// The running capture of one dictation. Dropping a handle that still has its thread raises the
// stop flag and hands the thread to `threads` to be joined (it ends on its own at its next poll).
struct CaptureHandle {
  std::optional<std::string> device_id;  // none: the system default input
  std::chrono::steady_clock::time_point started_at{};
  std::shared_ptr<audio::StopFlag> stop = std::make_shared<audio::StopFlag>();
  std::optional<audio::CaptureThread> thread;
  core::threads::Workers* threads = nullptr;  // the state's; none: the thread is joined where the handle drops

  CaptureHandle() = default;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle();
};

// A read-ahead piece task of the running dictation; cancelled when the next press arms.
struct PieceTask {
  core::CancelToken cancel;
  std::shared_future<PieceOutcome> result;  // invalid for a task that was never started
};

// What the composition root plugs in. Every member may be empty: the step that needs it is then
// skipped (no microphone, no output silencing, no front-application reader, ...).
struct Services {
  std::shared_ptr<platform::AudioInput> input;
  std::shared_ptr<platform::OutputVolume> output;
  // Main-thread readers of the front application, its keyboard input language and its focused
  // window's title.
  std::function<front_app::FrontApp()> front_app;
  std::function<std::optional<std::string>()> keyboard_language;
  std::function<std::optional<std::string>()> window_title;
  // Whether the bar is snoozed now; whether a meeting is being recorded or refined.
  std::function<bool()> snoozed;
  std::function<bool()> meeting_busy;
  // Shows and places the bar in a look (runs on the main thread).
  std::function<void(platform::Shell&, BarLook look)> place_bar;
  // Plays a cue (runs on the main thread); audio::feedback::play on the state's feedback when empty.
  std::function<void(audio::feedback::SoundCue, const settings::Sounds&)> play_cue;
  audio::VoiceModelFactory voice_model;
  // The speech layer's warm-up as the key-down preparation uses it (stt::model_for_languages and
  // stt::resolve_engine_for_language): the engine of a route's primary language kept resident, and
  // the engine for one language loaded.
  std::function<std::optional<stt::PrimaryEngine>(const stt::ModelPlan&)> keep_primary_engine;
  std::function<stt::WarmResult(const stt::ModelPlan&, std::string_view language)> warm_language_engine;
  // The speech session's fallback engine and its check for a stored API key; empty: the built-in
  // ones (a local dispatcher or the provider registry's engine; the key store).
  std::function<std::unique_ptr<stt::SttEngine>(const session::FallbackTarget&, const settings::Settings&)>
      fallback_engine;
  std::function<bool(std::string_view provider_id)> has_key;
  // Readers started at Start, each on a thread of its own: the page address of the browser in front
  // (into the front-app slot), and the context of the code editor in front. The editor reader
  // answers its thread body, or nothing when the application is no code editor or its process
  // cannot be read.
  std::function<void()> read_page_address;
  std::function<std::function<void(std::stop_token)>(const std::string& bundle_id)> editor_reader;
  // The effects of a dictation only the application can make; none: a stopped dictation is dropped.
  std::shared_ptr<AppEffects> effects;
  // How the clean-up, its read-ahead and the selection shortcuts reach the language models.
  polish::ModelAccess models;
  // How long arming waits for the microphone (5 s when unset).
  std::optional<std::chrono::milliseconds> open_limit;
};

// The services as one object that never changes once published: readers hold it without a lock
// while a later publish (a test's) puts up a whole new one.
class PublishedServices {
 public:
  [[nodiscard]] std::shared_ptr<const Services> get() const { return current_.load(std::memory_order_acquire); }
  void publish(Services services) {
    current_.store(std::make_shared<const Services>(std::move(services)), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const Services>> current_{std::make_shared<const Services>()};
};

// All fields are written by the dictation worker's edges (arm, begin, stop, cancel) and the capture
// and read-ahead tasks they start, each under its own lock or an atomic: one press and its recording.
struct PressGroup {
  core::Guarded<std::shared_ptr<ArmedPress>> armed{"armed"};
  core::Guarded<std::shared_ptr<CaptureHandle>> capture{"capture"};
  core::Guarded<std::shared_ptr<audio::WarmStream>> warm_stream{"warm stream"};
  core::Guarded<audio::output::OutputDuck> output_duck{"output duck"};
  core::Guarded<std::optional<std::chrono::steady_clock::time_point>> dictation_started{"dictation start"};
  // The language the running dictation's read-ahead detected; cleared at every arm.
  core::Guarded<std::optional<std::string>> piece_language{"piece language"};
  core::Guarded<std::vector<std::shared_ptr<PieceTask>>> ahead_pieces{"ahead pieces"};
  // The clean-ahead task of the running dictation, when its clean-up is a model transform.
  core::Guarded<std::shared_ptr<AheadTask>> ahead_task{"ahead task"};
  std::atomic<bool> hands_free{false};
  std::atomic<bool> assistant_pending{false};
  std::atomic<bool> translate_pending{false};
};

// All fields are written by the worker's edges, the finishing task and the main-thread delivery
// (the speech warm-up: `warmup`, under its mutex), each under its own lock or an atomic: the
// dictation's course and what it leaves for the next.
struct DictationGroup {
  core::Guarded<PipelineState> pipeline{"pipeline", PipelineState::Idle};
  std::atomic<std::uint64_t> cancel_generation{0};
  WarmupGate warmup;
  // The last confidently decided language and the language of the last long dictation (the recent
  // language hint), both kept by finishing and read by the route of later dictations.
  core::Guarded<std::optional<std::string>> confident_language{"confident language"};
  core::Guarded<std::optional<std::string>> latest_language{"latest language"};
  core::Guarded<std::optional<LastDictation>> last_dictation{"last dictation"};
  // Set by the command-mode shortcut, taken by the finishing task.
  core::Guarded<std::optional<CommandTarget>> command_target{"command target"};
  // The languages whose routing offer was shown, the reason the clean-up model is blocked, the
  // dictations counted since the term ranking was refreshed, and the substitution notices shown.
  core::Guarded<std::set<std::string>> routing_offers{"routing offers"};
  core::Guarded<std::optional<std::string>> polish_block{"polish block"};
  // The application's one record of the agents' command-line tools, written by their sign-in code
  // (the Settings page's checks, sign-ins and sign-outs) and read by the clean-up gate (keeps its own
  // lock).
  const std::shared_ptr<llm::cli::StatusCache> agent_tools = std::make_shared<llm::cli::StatusCache>();
  // The compiled patterns of the rule steps, shared by the clean-up, the selection's transforms and
  // the rules' preview (keeps its own lock).
  transforms::rules::RulePatterns rule_patterns;
  std::atomic<std::uint32_t> term_use_count{0};
  // The dictionary terms ranked by use, read from the history's counts at launch and now and then
  // after a dictation; the clean-up's model access and the command mode read it (keeps its own lock).
  std::shared_ptr<dictionary::TermRankingSlot> term_ranking = std::make_shared<dictionary::TermRankingSlot>();
  core::Guarded<std::vector<std::string>> shown_fallback_notices{"fallback notices"};
  // The sender of the newest edit watch's stop channel: the next delivery replaces it, the next
  // dictation's start takes it out.
  core::Guarded<std::shared_ptr<dictionary::observe::StopSender>> edit_watch_stop{"edit watch"};
};

// All fields are written by the front-application readers at arm and begin (the page address
// reader adds its address) under `front_app`'s lock, `suppressed_front` by arm: the application in
// front.
struct FrontGroup {
  core::Guarded<front_app::FrontApp> front_app{"front app"};
  std::atomic<bool> suppressed_front{false};  // a suppressed application is in front
};

// All fields are atomics, written by the main thread's bar and hover handlers and the notice
// cards' owners: the bar's hover and cards.
struct BarGroup {
  std::atomic<std::uint64_t> hover_generation{0};
  std::atomic<bool> hover_wanted{false};  // the pointer is over the bar
  // Up while the bar shows a notice card (a detected call, a meeting reminder, a meeting prompt).
  std::atomic<bool> card_open{false};
};

// The dictation's state: its groups, then the resources every part shares. Members go in reverse
// order of declaration, so the worker goes first and the threads last.
struct SharedState {
  // `run_clock` becomes `clock`: the system's unless a test hands in its own.
  explicit SharedState(settings::Settings loaded,
                       std::shared_ptr<const core::Clock> run_clock = std::make_shared<core::SystemClock>());
  // Shuts down (below) while every member the threads use still exists.
  ~SharedState();
  // Closes the worker (whose jobs start threads), lets the running capture go, ends the
  // clean-ahead task, stops the hover restores and joins the dictation's threads. The shell's teardown runs it for the state it
  // holds, so that nothing of the dictation reaches the shell once it goes, whoever else keeps the
  // state; later calls find nothing left to stop.
  void shut_down();
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // The dictation's short-lived threads (key-down preparation, the model waiter, the context
  // readers, captures let go). First, so that a capture handle dropped with its slot can still hand
  // its thread over; those are joined when this goes, last.
  core::threads::Workers threads;
  PressGroup press;
  DictationGroup dictation;
  FrontGroup front;
  BarGroup bar;
  // What insertion reaches other applications through and what it leaves for the shortcuts that
  // act on the last insertion.
  inject::InsertionSlots insertion;

  // The local time zone of the run, the system's, fixed when the state is made so that every copy
  // of it stays the one in use; the application hands it to the meetings, the calendars and the
  // history commands.
  const std::shared_ptr<const core::TimeZone> zone = std::make_shared<core::SystemTimeZone>();
  // The clock of the run, fixed when the state is made, so that every copy of it stays the one in
  // use. Every service that reads time gets it from here: the dictation reads it in place, and the
  // application hands it to the speech engines, the model catalog, the calendars, sync, the account
  // runtime, the history, the hotkey thread and the tray when it makes them.
  const std::shared_ptr<const core::Clock> clock;
  // Written by the settings commands and the set-up step; read whole by settings_snapshot.
  core::Guarded<settings::Settings> settings;
  // Opened by the set-up step; absent when history.sqlite could not be opened.
  history::HistoryLock history{std::string(history::kHistoryLockName)};
  // Published by the composition root before the worker starts (tests publish their own).
  PublishedServices services;
  // The speech engines of the process: cache slots, residency, the classifier and the engines
  // registered under ids of their own; each member under its own lock. The local engines are timed
  // on the run's clock.
  stt::SpeechEngines speech{clock};
  // The feedback sounds: the composition root hands it the output, the set-up step the sounds
  // folder and the players; cues and the keep-awake reaper use it on the main thread.
  std::shared_ptr<audio::feedback::FeedbackState> feedback = std::make_shared<audio::feedback::FeedbackState>();
  HoverRestore hover_restore;
  // Declared last: it is closed and joined before any member a job uses goes away, the clock among
  // them.
  DictationWorker worker{clock};
};

// Joins `thread` on one of `threads` (a thread that has nothing left to do but end), or lets it go
// when there are none.
void join_later(core::threads::Workers* threads, std::jthread thread);

// The published services (empty ones before the composition root published its own).
std::shared_ptr<const Services> services(const SharedState& state);

// Files the state in the shell's registry (a second one is dropped) and shuts it down at the
// shell's teardown; true when it was stored.
bool manage_shared_state(platform::Shell& app, std::shared_ptr<SharedState> state);
std::shared_ptr<SharedState> try_shared_state(platform::Shell& app);
// The registered state; before the set-up step registered it the process stops with
// "state() called before manage() for vorbellix_lib::AppState" (a broken start-up order).
SharedState& shared_state(platform::Shell& app);

// A copy of the settings taken whole under their lock; the defaults when the lock is poisoned.
settings::Settings settings_snapshot(SharedState& state);

// Runs fn on the main thread and waits at most 5 s for its value; none (with the error line
// "could not reach the main thread: {}" or "the main thread did not answer within 5s") otherwise.
std::optional<std::string> main_thread_text(const std::function<std::optional<std::string>()>& fn);

// Gives the running edit watch one last read of the field and ends it.
void stop_edit_watch(SharedState& state);

// Posts fn to the main thread without waiting; false when the main loop cannot be reached.
bool post_to_main(std::function<void()> fn);

}  // namespace vorbellix::pipeline
