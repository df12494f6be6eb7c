#include "app/run_events.hpp"

#include <algorithm>
#include <thread>

#include "app/state.hpp"
#include "assets/windows.hpp"
#include "audio/output.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "llm/local/model_thread.hpp"
#include "meeting/commands/meetings.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/state.hpp"
#include "meeting/session/task.hpp"
#include "meeting/session/work.hpp"
#include "secrets/store.hpp"
#include "stt/langid.hpp"
#include "stt/local/engine_cache.hpp"
#include "stt/local/residency.hpp"
#include "sync/engine.hpp"

namespace vorbellix::app {

namespace {

bool being_finished(pipeline::PipelineState s) {
  using S = pipeline::PipelineState;
  return s == S::Finalizing || s == S::Transcribing || s == S::Polishing || s == S::Injecting;
}

// A quit (the menu's, or a termination signal's) that comes while a dictation is being finished
// would lose what the user said: the first one waits, with the loop running so that the delivery
// can reach the main thread, and then asks again with its code.
bool hold_for_dictation(platform::Shell& app, platform::RunEvent& ev) {
  const auto state = try_app_state(app);
  if (!state || !being_finished(pipeline::read_pipeline_state(state->dictation.pipeline))) return false;
  if (state->windows.quit_waited_for_dictation.exchange(true)) return false;
  ev.prevent_exit();
  core::log::info("vorbellix_lib", "quitting once the dictation being finished is delivered");
  const std::int32_t code = *ev.code;
  std::weak_ptr<AppState> alive = state;
  (void)core::Runtime::global().spawn_blocking([shell = app.ref(), alive, code] {
    (void)wait_bounded(
        [&] {
          const auto s = alive.lock();
          return !s || !being_finished(pipeline::read_pipeline_state(s->dictation.pipeline));
        },
        kDictationWait, real_exit_waits());
    if (const auto use = shell.lock()) use->request_exit(code);
  });
  return true;
}

void on_exit_requested(platform::Shell& app, platform::RunEvent& ev) {
  // Without a code the last window closed: the application stays in the menu bar.
  if (!ev.code) {
    ev.prevent_exit();
    return;
  }
  if (*ev.code == platform::kRestartCode) return;
  if (hold_for_dictation(app, ev)) return;
  if (exit_held_once().exchange(true)) return;
  const auto state = try_app_state(app);
  const auto engine = state ? state->sync_engine.engine() : nullptr;
  if (!engine || !sync::engine::sync_store(*engine)) return;
  ev.prevent_exit();
  const std::int32_t code = *ev.code;
  platform::Shell* shell = &app;
  core::Runtime::global().spawn([shell, engine, code] {
    sync::engine::quit_flush_task(engine, code, [shell](std::int32_t c) { shell->request_exit(c); });
  });
}

void on_reopen(platform::Shell& app) {
  const auto label = assets::windows::kMain;
  if (!app.has_window(label)) return;
  const auto visible = app.is_visible(label);
  if (!visible) return;
  if (!*visible) platform::show_main_window(app);
}

// Takes the handle out of the slot, then waits (with the slot unlocked) until nobody else holds it.
template <class T>
void drain_slot(core::Guarded<std::shared_ptr<T>>& slot, const ExitWaits& waits) {
  std::shared_ptr<T> handle;
  {
    auto g = slot.lock();
    if (!g) return;
    handle = std::exchange(**g, nullptr);
  }
  if (!handle) return;
  wait_bounded([&] { return handle.use_count() < 2; }, kHolderWait, waits);
}

// True when the thread holds no model and has nothing in hand (or is gone).
bool unload_local_model(llm::local::ModelDoor& door, const ExitWaits& waits) {
  // A model never asked for was never loaded: there is nothing to wait for.
  if (auto g = door.requested().lock(); g && !**g) return true;
  auto reply = std::make_shared<std::promise<void>>();
  auto answered = reply->get_future();
  if (!llm::local::unload(door, std::move(reply))) return true;
  const bool ok = wait_bounded(
      [&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kModelUnloadWait, waits);
  bool confirmed = false;
  if (ok) {
    try {
      answered.get();
      confirmed = true;
    } catch (const std::future_error&) {
      // The thread dropped the reply without answering.
    }
  }
  if (!confirmed) core::log::warn("vorbellix_lib::llm::local", "the local model did not unload before quitting");
  return confirmed;
}

// Unloads the model and, once the thread is idle, closes its door, which joins the thread. A thread
// still busy when the unload wait ran out is left to the process's end.
void end_local_model(llm::local::ModelDoor& door, const ExitWaits& waits) {
  if (unload_local_model(door, waits)) door.close();
}

void stop_running_meeting(meeting::MeetingState& meetings, const ExitWaits& waits) {
  std::shared_ptr<meeting::session::MeetingSession> running;
  std::shared_future<void> done;
  {
    auto g = meetings.session.lock();
    if (!g) return;
    running = (*g)->running;
    if (!running) return;
    meeting::session::request_stop(*running, meeting::session::StopReason::User);
    done = running->capture_done;
  }
  // The capture thread drains its sources and closes mic.pcm and system.pcm; the join is bounded
  // like the other waits, and a capture that does not end in time is left to the process's end.
  if (!running->capture_thread.joinable()) return;
  const bool ended = !done.valid() ||
                     wait_bounded([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                  kHolderWait, waits);
  if (ended) {
    // The meeting's own task may have ended it meanwhile: it takes the session out of the slot and
    // joins the thread under the session lock, so the join here is made under that lock too, and only
    // while the slot still holds this meeting. The thread has finished its work, so the join is quick.
    auto g = meetings.session.lock();
    if (g && (*g)->running == running && running->capture_thread.joinable()) running->capture_thread.join();
  } else {
    core::log::warn("vorbellix_lib::meeting::session", "the meeting thread did not end before quitting");
  }
}

// Takes the meeting's engine away from running work, then waits up to 3 s, every 50 ms, until no
// decode holds it any more, so that its models are unloaded cleanly.
void release_meeting_engine(meeting::MeetingState& meetings, const ExitWaits& waits) {
  auto engine = meeting::session::take_meeting_engine(meetings);
  if (!engine) return;
  (void)wait_bounded([&] { return engine.use_count() < 2; }, std::chrono::seconds(3), waits);
  engine.reset();
}

void release_app_engine(platform::Shell& app) {
  auto state = try_app_state(app);
  if (!state) return;
  auto g = state->models.engine.lock();
  if (!g || !**g) return;
  auto slot = std::exchange(**g, std::nullopt);
  if (slot->engine) stt::local::unload_any(*slot->engine);
}

void empty_residency(stt::local::LocalEngines& engines) {
  std::shared_ptr<stt::local::LocalEngine> resident;  // freed after the lock is let go
  auto g = engines.residency.lock_ignoring_poison();
  g->tier.reset();
  resident = std::exchange(g->resident, nullptr);
}

void free_langid_session(stt::SpeechEngines& speech) {
  std::shared_ptr<stt::LangIdHandle> handle;
  {
    auto g = speech.langid.lock();
    if (!g || !**g) return;
    handle = **g;
  }
  handle->unload();
}

}  // namespace

std::atomic<bool>& exit_held_once() {
  static std::atomic<bool> held{false};
  return held;
}

void keep_launch_secret_store(platform::Shell& app, std::shared_ptr<secrets::SecretStore> store) {
  app.state().manage(std::make_shared<LaunchSecretStore>(LaunchSecretStore{std::move(store)}));
}

ExitWaits real_exit_waits() {
  return ExitWaits{std::make_shared<core::SystemClock>(),
                   [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

bool wait_bounded(const std::function<bool()>& done, std::chrono::milliseconds limit, const ExitWaits& waits) {
  const auto start = waits.clock->steady();
  for (;;) {
    if (done()) return true;
    if (waits.clock->steady() >= start + limit) return false;
    waits.sleep(kWaitStep);
  }
}

void exit_cleanup(platform::Shell& app, const ExitWaits& waits) {
  const auto state = try_app_state(app);
  // The workers wind down while the rest is released; they are joined last.
  if (state) state->workers.request_stop();
  // A worker waiting on the secret store (a keyring's unlock dialog) is let go, so the join below
  // does not wait for the dialog; its answer would be dropped anyway.
  if (state) state->secrets->cancel_waits();
  else if (const auto kept = app.state().try_get<LaunchSecretStore>(); kept && kept->store) kept->store->cancel_waits();
  if (state) audio::output::restore_output(state->press.output_duck, pipeline::services(*state)->output.get());
  if (state) end_local_model(*state->models.local_model, waits);
  if (state) {
    state->meetings.refine.app_quitting.store(true, std::memory_order_release);
    drain_slot(state->meetings.refine.refinement, waits);
    stop_running_meeting(state->meetings, waits);
    release_meeting_engine(state->meetings, waits);
    // Every run's cancel flag is raised and taken; then the runs are given time to let go of them.
    const auto work = meeting::session::cancel_all_work(state->meetings);
    if (!work.empty())
      wait_bounded([&] { return std::all_of(work.begin(), work.end(), [](const auto& h) { return h.use_count() < 2; }); },
                   kHolderWait, waits);
  }
  release_app_engine(app);
  if (state) {
    empty_residency(*state->speech.local);
    stt::local::release_engine_slots(state->speech.local->cache);
    free_langid_session(state->speech);
  }
  if (state) state->workers.join();
}

void on_run_event(platform::Shell& app, platform::RunEvent& event) {
  switch (event.kind) {
    case platform::RunEvent::Kind::ExitRequested: on_exit_requested(app, event); break;
    case platform::RunEvent::Kind::Exit: exit_cleanup(app, real_exit_waits()); break;
    case platform::RunEvent::Kind::Reopen: on_reopen(app); break;
  }
}

}  // namespace vorbellix::app
