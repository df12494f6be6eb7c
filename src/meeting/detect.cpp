// The thread "call-watcher": scan passes while call detection is on, and what a call that starts
// or ends changes in the rest of the program.
#include "meeting/detect.hpp"


#include <condition_variable>
#include <thread>

#include "core/guarded.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "meeting/session.hpp"
#include "meeting/state.hpp"

namespace vorbellix::meeting::detect {

namespace {

namespace mp = ::vorbellix::meeting::platform;

// The running watcher's stop flag, its wake-up and its thread.
struct WatcherWake {
  std::mutex m;
  std::condition_variable cv;
};
struct WatcherSlot {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<WatcherWake> wake;
  std::thread thread;
};

// Allocated once and never freed, like the other statics here, so no destructor runs at exit while
// a watcher thread may still use them. Destroying a slot with a joinable thread would also end the
// program through std::terminate.
core::Guarded<WatcherSlot>& watcher_slot() {
  static auto* slot = new core::Guarded<WatcherSlot>{"call watcher"};
  return *slot;
}
core::Guarded<std::optional<DetectedCall>>& detection() {
  static auto* call = new core::Guarded<std::optional<DetectedCall>>{"call detection"};
  return *call;
}
// Left by `call_ended` just before it stops a meeting, and taken by the next `call_started`, which
// uses it to spot a new call in the same process.
struct PendingEnd {
  bool set = false;
  std::int32_t pid = 0;
};
core::Guarded<PendingEnd>& pending_end() {
  static auto* p = new core::Guarded<PendingEnd>{"pending call end"};
  return *p;
}
std::mutex& watcher_services_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<const WatcherServices>& watcher_services_slot() {
  static auto* s = new std::shared_ptr<const WatcherServices>(std::make_shared<const WatcherServices>());
  return *s;
}
// Hands out a shared pointer, so a pass keeps its services alive even when others are installed
// meanwhile.
std::shared_ptr<const WatcherServices> watcher_services() {
  std::lock_guard<std::mutex> l(watcher_services_mutex());
  return watcher_services_slot();
}

// The wake-up of the running thread, which the thread's body reaches through this map by its flag.
std::mutex& wakes_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<std::pair<std::atomic<bool>*, std::shared_ptr<WatcherWake>>>& wakes() {
  static auto* w = new std::vector<std::pair<std::atomic<bool>*, std::shared_ptr<WatcherWake>>>;
  return *w;
}
// Finds the wake-up by the address of the stop flag. If the watcher was stopped before its thread
// got here, the entry is already gone and a fresh wake-up is returned that nobody notifies. That
// does no harm, because the flag is then set and the loop never starts.
std::shared_ptr<WatcherWake> wake_for(std::atomic<bool>* flag) {
  std::lock_guard<std::mutex> l(wakes_mutex());
  for (auto& [f, w] : wakes())
    if (f == flag) return w;
  return std::make_shared<WatcherWake>();
}

std::optional<session::MeetingState> watched_meeting(const WatcherServices& svc) {
  if (!svc.meetings) return std::nullopt;
  return session::running_state(*svc.meetings);
}

// The detected call is cleared and the null event sent before the setting is looked at, so
// listeners learn of the end even when the meeting goes on. Only a meeting attached to this very
// pid is stopped.
void call_ended(vorbellix::platform::Shell& app, const WatcherServices& svc, const DetectedCall& c) {
  core::log::info(kLogTarget, "call ended: {} in {}", mp::display_name(c.platform), c.app_name);
  set_detected_call(std::nullopt);
  app.emit("meeting://call", core::json::OrderedJson(nullptr));
  if (!svc.settings().notetaker.stop_when_call_ends || !svc.meetings) return;
  auto m = watched_meeting(svc);
  if (!m || m->call_pid != c.pid) return;
  // Noted before the stop, since the meeting may need a while to let go of the pid. The state is
  // then read again, so a meeting that ended or changed in between is not stopped by mistake.
  if (auto g = pending_end().lock()) **g = PendingEnd{true, c.pid};
  m = watched_meeting(svc);
  if (m && m->call_pid == c.pid) (void)session::stop_active_meeting(*svc.meetings, StopReason::CallEnded);
}

void call_started(vorbellix::platform::Shell& app, const WatcherServices& svc, const DetectedCall& c) {
  core::log::info(kLogTarget, "call started: {} in {} (pid {})", mp::display_name(c.platform), c.app_name, c.pid);
  PendingEnd pending;
  // Takes the note and clears it whatever its pid, so an old end can affect one later start at
  // most.
  if (auto g = pending_end().lock()) pending = std::exchange(**g, PendingEnd{});
  if (pending.set && pending.pid == c.pid) {
    // Back to back in one process: the stopping meeting lets go of the call first.
    std::chrono::milliseconds waited{0};
    // Ends when the meeting is gone or holds another pid, or when the pauses add up to the limit.
    // With a limit of 1000 ms and a poll of 300 ms that is four pauses, 1200 ms in all. The poll
    // must be above zero for `waited` to advance. After the limit the new call is handled anyway.
    while (waited < svc.release_wait) {
      auto m = watched_meeting(svc);
      if (!m || m->call_pid != c.pid) break;
      pause_for(svc.release_poll);
      waited += svc.release_poll;
    }
  }
  set_detected_call(c);
  std::optional<std::string> attach_id;
  // The id is taken before the attach below, because once `call_pid` is set this test no longer
  // holds.
  if (auto m = watched_meeting(svc); m && !m->call_pid) attach_id = m->meeting_id;
  if (svc.meetings) {
    // Tested again under the session lock, so a pid set since the read above is not overwritten.
    // The lock ends with this block, before the calendar link is spawned.
    if (auto g = svc.meetings->session.lock(); g && (*g)->running && !(*g)->running->state.call_pid) {
      (*g)->running->state.call_pid = c.pid;
      core::log::info(session::kLogTarget, "meeting {}: attached to the call now under way", (*g)->running->state.meeting_id);
    }
  }
  if (attach_id) svc.spawn_calendar_link(app, *attach_id);
  // The event and the card are for a call without a meeting; a running one has been attached above
  // or keeps the call it had.
  if (!watched_meeting(svc)) {
    app.emit("meeting://call", detected_call_json(c));
    svc.open_card(app);
  }
}

}  // namespace

// Null becomes a default object, so the slot is never null and `watch_calls` can dereference what
// it gets.
void install_watcher_services(std::shared_ptr<const WatcherServices> services) {
  std::lock_guard<std::mutex> l(watcher_services_mutex());
  watcher_services_slot() = services ? std::move(services) : std::make_shared<const WatcherServices>();
}

// Empty both when there is no call and when the lock could not be had.
std::optional<DetectedCall> detected_call() {
  auto g = detection().lock();
  if (!g) return std::nullopt;
  return **g;
}

void set_detected_call(std::optional<DetectedCall> call) {
  if (auto g = detection().lock()) **g = std::move(call);
}

// Writes every key each time; `url`, `meeting_code` and `title` become null when the call lacks
// them, so a reader need not test for missing keys.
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

// The scan state lives as long as this loop, so a restarted watcher begins with a fresh one. The
// services are fetched anew for each pass, which lets a newly installed set take effect at the
// next one.
void watch_calls(vorbellix::platform::Shell& app, std::shared_ptr<std::atomic<bool>> stop) {
  const auto wake = wake_for(stop.get());
  CallScanState state;
  while (!stop->load(std::memory_order_acquire)) {
    const auto svc = watcher_services();
    auto changes = svc->scan(state);
    // A watcher stopped during its pass leaves what it saw to the next one.
    if (stop->load(std::memory_order_acquire)) break;
    for (const CallChange& c : changes) {
      if (c.kind == ChangeKind::Ended) call_ended(app, *svc, c.call);
      else call_started(app, *svc, c.call);
    }
    const auto interval = state.known ? svc->call_interval : svc->idle_interval;
    std::unique_lock<std::mutex> l(wake->m);
    // The flag is tested under the same mutex that the stopper takes before it notifies. The
    // stopper sets the flag first, so this wait either sees it or is already waiting when the
    // notice comes, and a stop never has to sit out the interval.
    wake->cv.wait_for(l, interval, [&] { return stop->load(std::memory_order_acquire); });
  }
}

// Under the slot lock the flag is set, the sleeper woken, the thread moved out and the slot
// emptied. The join comes after the lock is released, so a long pass does not block others who
// need the slot, and a new watcher may start while the old one finishes.
void stop_call_watcher(bool wait) {
  std::thread thread;
  {
    auto g = watcher_slot().lock();
    if (!g) return;
    WatcherSlot& slot = **g;
    if (!slot.stop) return;
    slot.stop->store(true, std::memory_order_release);
    if (slot.wake) {
      std::lock_guard<std::mutex> l(slot.wake->m);
      slot.wake->cv.notify_all();
    }
    thread = std::move(slot.thread);
    {
      // The map is keyed by the flag's raw address, so the entry must go before the flag can be
      // freed and its address used again.
      std::lock_guard<std::mutex> l(wakes_mutex());
      std::erase_if(wakes(), [&](const auto& w) { return w.first == slot.stop.get(); });
    }
    slot = WatcherSlot{};
  }
  set_detected_call(std::nullopt);
  if (!thread.joinable()) return;
  // A pass under way finishes first; the caller does not wait for it (an application that does
  // not answer could hold it for seconds) unless it asks to.
  if (wait) thread.join();
  else core::Runtime::global().spawn([t = std::make_shared<std::thread>(std::move(thread))] { t->join(); });
}

bool watcher_running() {
  auto g = watcher_slot().lock();
  return g && (*g)->stop != nullptr;
}

// Acts only when the setting and the slot disagree, so repeated calls with the same setting are
// harmless. The thread keeps a reference to `app`, which must therefore outlive it, including a
// last pass that runs on after a stop without waiting.
void spawn_call_watcher(vorbellix::platform::Shell& app, const settings::Settings& settings) {
  const bool on = settings.notetaker.detect_calls;
  {
    auto g = watcher_slot().lock();
    if (!g) return;
    WatcherSlot& slot = **g;
    if (on && !slot.stop) {
      auto stop = std::make_shared<std::atomic<bool>>(false);
      auto wake = std::make_shared<WatcherWake>();
      {
        // Registered before the thread starts, because its body looks the wake-up up at once.
        std::lock_guard<std::mutex> l(wakes_mutex());
        wakes().emplace_back(stop.get(), wake);
      }
      try {
        slot.thread = std::thread([&app, stop] {
          name_this_thread("call-watcher");
          watch_calls(app, stop);
        });
      } catch (const std::system_error& e) {
        // The slot has not been touched yet, so after removing the map entry a later call can try
        // again.
        core::log::warn(kLogTarget, "the call watcher could not start: {}", e.what());
        std::lock_guard<std::mutex> l(wakes_mutex());
        std::erase_if(wakes(), [&](const auto& w) { return w.first == stop.get(); });
        return;
      }
      slot.stop = stop;
      slot.wake = wake;
      return;
    }
    if (on || !slot.stop) return;
  }
  // Called outside the block above because it takes the slot lock itself.
  stop_call_watcher(false);
}

}  // namespace vorbellix::meeting::detect
