#include "pipeline/shared_state.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "platform/shell.hpp"
#include "settings/running.hpp"

namespace vorbellix::pipeline {

namespace {
constexpr std::string_view kTarget = "vorbellix_lib";
constexpr const char* kStateType = "vorbellix_lib::AppState";
}  // namespace

void join_later(core::threads::Workers* threads, std::jthread thread) {
  // Without workers to hand it to, the thread is joined here: it ends by itself once its stop flag is up.
  if (!thread.joinable() || threads == nullptr) return;
  try {
    threads->start({}, [t = std::make_shared<std::jthread>(std::move(thread))](std::stop_token) { t->join(); });
  } catch (const std::system_error&) {
    // No thread to join it on: dropping the task's copy joins it here instead.
  }
}

CaptureHandle::~CaptureHandle() {
  stop->store(true);
  if (thread) join_later(threads, std::move(thread->thread));
}

SharedState::SharedState(settings::Settings loaded, std::shared_ptr<const core::Clock> run_clock)
    : clock(std::move(run_clock)), settings("settings", std::move(loaded)) {}

SharedState::~SharedState() { shut_down(); }

void SharedState::shut_down() {
  worker.shutdown();
  // Dropped outside the slot's lock: the handle raises its stop flag and hands its thread to
  // `threads`, joined below.
  std::shared_ptr<CaptureHandle> running;
  if (auto g = press.capture.lock()) running = std::exchange(**g, nullptr);
  running.reset();
  // The clean-ahead task's thread calls the language models, which may reach the shell.
  std::shared_ptr<AheadTask> cleaning;
  if (auto g = press.ahead_task.lock()) cleaning = std::exchange(**g, nullptr);
  cleaning.reset();
  hover_restore.stop();
  threads.join();
}

std::shared_ptr<const Services> services(const SharedState& state) { return state.services.get(); }

bool manage_shared_state(platform::Shell& app, std::shared_ptr<SharedState> state) {
  std::weak_ptr<SharedState> held = state;
  if (!app.state().manage<SharedState>(std::move(state))) return false;
  app.on_teardown([held] {
    if (const auto s = held.lock()) s->shut_down();
  });
  return true;
}

std::shared_ptr<SharedState> try_shared_state(platform::Shell& app) { return app.state().try_get<SharedState>(); }

SharedState& shared_state(platform::Shell& app) {
  auto s = try_shared_state(app);
  if (!s) {
    std::fprintf(stderr, "state() called before manage() for %s\n", kStateType);
    std::abort();
  }
  // The registry keeps the state for the life of the shell.
  return *s;
}

settings::Settings settings_snapshot(SharedState& state) { return settings::settings_snapshot(state.settings); }

void stop_edit_watch(SharedState& state) {
  std::shared_ptr<dictionary::observe::StopSender> sender;
  if (auto g = state.dictation.edit_watch_stop.lock()) sender = std::exchange(**g, nullptr);
  if (sender) sender->send();
}

std::optional<std::string> main_thread_text(const std::function<std::optional<std::string>()>& fn) {
  if (!fn) return std::nullopt;
  if (!core::MainLoop::get()) {
    core::log::error(kTarget, "could not reach the main thread: {}", "the main loop is not running");
    return std::nullopt;
  }
  auto r = core::on_main([&fn] { return fn(); });
  if (!r) {
    core::log::error(kTarget, "{}", r.error().message());
    return std::nullopt;
  }
  return *std::move(r);
}

bool post_to_main(std::function<void()> fn) {
  auto* loop = core::MainLoop::get();
  if (!loop) return false;
  loop->post(std::move(fn));
  return true;
}

}  // namespace vorbellix::pipeline
