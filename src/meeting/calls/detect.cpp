// The thread "call-watcher": scan passes while call detection is on, and what a call that starts
// or ends changes in the rest of the program.
#include "meeting/calls/detect.hpp"

#include <condition_variable>
#include <stop_token>
#include <system_error>

#include "core/guarded.hpp"
#include "core/log.hpp"
#include "meeting/calls/in_call.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/state.hpp"
#include "platform/headless/tree_element.hpp"

namespace vorbellix::meeting::calls::detect {

namespace mp = ::vorbellix::meeting::calls;

namespace {

struct PendingEnd {
  bool set = false;
  std::int32_t pid = 0;
};

}  // namespace

// What the watch and its thread share. `m` guards `run`, the running thread's own stop flag
// (none: no thread), and is the lock `wake` waits under; the other members keep their own locks.
struct CallWatch::Shared {
  core::Guarded<std::shared_ptr<const WatcherServices>> services{"watcher services",
                                                                 std::make_shared<const WatcherServices>()};
  core::Guarded<std::function<CallSystem()>> call_system{"call system"};
  core::Guarded<std::shared_ptr<const consent::ConsentKeys>> consent_keys{
      "consent keys", std::make_shared<const consent::ConsentKeys>()};
  core::Guarded<std::optional<DetectedCall>> call{"call detection"};
  // A call of the stopping meeting's process that ended: a call that starts in that process next
  // waits for the meeting to let go of it.
  core::Guarded<PendingEnd> pending_end{"pending call end"};
  // Handed out with every system the watch gives.
  const std::shared_ptr<const TitlePatterns> titles = std::make_shared<const TitlePatterns>();
  mutable std::mutex m;
  std::condition_variable_any wake;
  std::shared_ptr<std::atomic<bool>> run;
};

namespace {

using Shared = CallWatch::Shared;

CallSystem seeing_nothing_where_empty(CallSystem system) {
  if (!system.ax) system.ax = std::make_shared<vorbellix::platform::headless::TreeAccessibility>();
  if (!system.apps) system.apps = vorbellix::platform::headless::no_call_apps();
  if (!system.clock) system.clock = std::make_shared<core::SystemClock>();
  return system;
}

CallSystem system_of(Shared& shared) {
  std::function<CallSystem()> source;
  if (auto g = shared.call_system.lock()) source = **g;
  CallSystem system = seeing_nothing_where_empty(source ? source() : CallSystem{});
  system.titles = shared.titles;
  return system;
}

std::shared_ptr<const WatcherServices> services_of(Shared& shared) {
  auto g = shared.services.lock();
  if (!g) return std::make_shared<const WatcherServices>();
  return **g;
}

void store_call(Shared& shared, std::optional<DetectedCall> call) {
  if (auto g = shared.call.lock()) **g = std::move(call);
}

std::optional<session::ActiveState> watched_meeting(const WatcherServices& svc) {
  if (!svc.meetings) return std::nullopt;
  return session::running_state(*svc.meetings);
}

void call_ended(vorbellix::platform::Shell& app, Shared& shared, const WatcherServices& svc, const DetectedCall& c) {
  core::log::info(kLogTarget, "call ended: {} in {}", mp::display_name(c.platform), c.app_name);
  store_call(shared, std::nullopt);
  app.emit("meeting://call", core::json::OrderedJson(nullptr));
  if (!svc.settings().notetaker.stop_when_call_ends || !svc.meetings) return;
  auto m = watched_meeting(svc);
  if (!m || m->call_pid != c.pid) return;
  if (auto g = shared.pending_end.lock()) **g = PendingEnd{true, c.pid};
  m = watched_meeting(svc);
  if (m && m->call_pid == c.pid) (void)session::stop_active_meeting(*svc.meetings, record::StopReason::CallEnded);
}

// `rest` waits up to the time given and answers false when the watcher is stopping instead.
void call_started(vorbellix::platform::Shell& app, Shared& shared, const WatcherServices& svc, const DetectedCall& c,
                  const std::function<bool(std::chrono::milliseconds)>& rest) {
  core::log::info(kLogTarget, "call started: {} in {} (pid {})", mp::display_name(c.platform), c.app_name, c.pid);
  PendingEnd pending;
  if (auto g = shared.pending_end.lock()) pending = std::exchange(**g, PendingEnd{});
  if (pending.set && pending.pid == c.pid) {
    // Back to back in one process: the stopping meeting lets go of the call first. A quit or a
    // stop during the wait ends it at once, and the call is left to no one.
    std::chrono::milliseconds waited{0};
    while (waited < svc.release_wait) {
      auto m = watched_meeting(svc);
      if (!m || m->call_pid != c.pid) break;
      if (!rest(svc.release_poll)) return;
      waited += svc.release_poll;
    }
  }
  store_call(shared, c);
  std::optional<std::string> attach_id;
  if (auto m = watched_meeting(svc); m && !m->call_pid) attach_id = m->meeting_id;
  if (svc.meetings) {
    if (auto g = svc.meetings->session.lock(); g && (*g)->running && !(*g)->running->state.call_pid) {
      (*g)->running->state.call_pid = c.pid;
      core::log::info(session::kLogTarget, "meeting {}: attached to the call now under way", (*g)->running->state.meeting_id);
    }
  }
  if (attach_id) svc.spawn_calendar_link(app, *attach_id);
  if (!watched_meeting(svc)) {
    app.emit("meeting://call", detected_call_json(c));
    svc.open_card(app);
  }
}

// One run of the thread: passes until quitting or this run's own flag says stop.
void watch_calls(const std::shared_ptr<Shared>& shared, const vorbellix::platform::ShellRef& shell,
                 const std::shared_ptr<std::atomic<bool>>& ended, const std::stop_token& quit) {
  const auto stopped = [&] { return quit.stop_requested() || ended->load(std::memory_order_acquire); };
  const auto rest = [&](std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(shared->m);
    shared->wake.wait_for(l, quit, d, [&] { return ended->load(std::memory_order_acquire); });
    return !stopped();
  };
  CallScanState state;
  while (!stopped()) {
    const auto svc = services_of(*shared);
    auto changes = svc->scan(system_of(*shared), state);
    // A watcher stopped during its pass leaves what it saw to the next one.
    if (stopped()) break;
    {
      const auto app = shell.lock();
      if (!app) break;
      for (const CallChange& c : changes) {
        if (c.kind == ChangeKind::Ended) call_ended(*app, *shared, *svc, c.call);
        else call_started(*app, *shared, *svc, c.call, rest);
        if (stopped()) break;
      }
    }
    (void)rest(state.known ? svc->call_interval : svc->idle_interval);
  }
}

}  // namespace

CallWatch::CallWatch() : shared_(std::make_shared<Shared>()) {}

CallWatch::~CallWatch() { stop(); }

void CallWatch::install(std::shared_ptr<const WatcherServices> services) {
  if (auto g = shared_->services.lock())
    **g = services ? std::move(services) : std::make_shared<const WatcherServices>();
}

std::shared_ptr<const WatcherServices> CallWatch::services() const { return services_of(*shared_); }

void CallWatch::install_consent_keys(std::shared_ptr<const consent::ConsentKeys> keys) {
  if (auto g = shared_->consent_keys.lock())
    **g = keys ? std::move(keys) : std::make_shared<const consent::ConsentKeys>();
}

void CallWatch::install_call_system(std::function<CallSystem()> source) {
  if (auto g = shared_->call_system.lock()) **g = std::move(source);
}

CallSystem CallWatch::call_system() const { return system_of(*shared_); }

std::shared_ptr<const consent::ConsentKeys> CallWatch::consent_keys() const {
  auto g = shared_->consent_keys.lock();
  if (!g) return std::make_shared<const consent::ConsentKeys>();
  return **g;
}

std::optional<DetectedCall> CallWatch::call() const {
  auto g = shared_->call.lock();
  if (!g) return std::nullopt;
  return **g;
}

void CallWatch::set_call(std::optional<DetectedCall> call) { store_call(*shared_, std::move(call)); }

bool CallWatch::running() const {
  std::lock_guard<std::mutex> l(shared_->m);
  return shared_->run != nullptr;
}

void CallWatch::stop() {
  {
    std::lock_guard<std::mutex> l(shared_->m);
    if (!shared_->run) return;
    shared_->run->store(true, std::memory_order_release);
    shared_->run.reset();
  }
  shared_->wake.notify_all();
  store_call(*shared_, std::nullopt);
}

void CallWatch::follow(const vorbellix::platform::ShellRef& shell, core::threads::Workers& workers,
                       const settings::Settings& settings) {
  if (!settings.notetaker.detect_calls) {
    stop();
    return;
  }
  std::lock_guard<std::mutex> l(shared_->m);
  if (shared_->run) return;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    workers.start("call-watcher", [shared = shared_, shell, ended](std::stop_token quit) {
      watch_calls(shared, shell, ended, quit);
    });
  } catch (const std::system_error& e) {
    core::log::warn(kLogTarget, "the call watcher could not start: {}", e.what());
    return;
  }
  shared_->run = std::move(ended);
}

void detected_call_json(const DetectedCall& call, core::json::OrderedJson& out) {
  out = core::json::OrderedJson::object();
  out["platform"] = std::string(mp::platform_id(call.platform));
  out["app_name"] = call.app_name;
  out["bundle_id"] = call.bundle_id;
  out["pid"] = call.pid;
  out["url"] = call.url ? core::json::OrderedJson(*call.url) : core::json::OrderedJson(nullptr);
  out["meeting_code"] = call.meeting_code ? core::json::OrderedJson(*call.meeting_code) : core::json::OrderedJson(nullptr);
  out["title"] = call.title ? core::json::OrderedJson(*call.title) : core::json::OrderedJson(nullptr);
}

core::json::OrderedJson detected_call_json(const DetectedCall& call) {
  core::json::OrderedJson out;
  detected_call_json(call, out);
  return out;
}

}  // namespace vorbellix::meeting::calls::detect
