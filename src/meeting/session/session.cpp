/*
 * Holds the lock-guarded side of a meeting: asking the running capture to stop, copying its state
 * out, cancelling background work, supplying the installed services and listing the user's names.
 * The slots in AppMeetings are reached through their locks, and a poisoned lock reads like an
 * empty slot. A stop only records a reason and raises a flag; the capture thread ends by itself
 * and is joined on a runtime task. Work goes from begin_work through polls of work_cancelled to
 * end_work, unless cancel_all_work takes the flags first. OwnNames walks its sources one call at a
 * time, and own_names collects the results.
 */
#include "meeting/session/running.hpp"
#include "meeting/session/work.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/own_names.hpp"

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "meeting/session/state.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::session {

namespace {
// Joins its thread when the last copy goes: after the task ran, or wherever a task that never ran
// is dropped (a runtime that shut down), so the thread is joined either way.
struct JoinOnDrop {
  std::thread thread;
  // Destroying a std::thread that is still joinable ends the process, so the join can't be left
  // out.
  ~JoinOnDrop() {
    if (thread.joinable()) thread.join();
  }
};
}  // namespace

void join_capture_thread(std::thread thread) {
  if (!thread.joinable()) return;
  // The thread ends by itself once its stop flag is up; a task waits for it, so that neither the
  // caller nor the thread that drops the last hold on a session (the capture thread among them) waits.
  auto held = std::make_shared<JoinOnDrop>();
  held->thread = std::move(thread);
  core::Runtime::global().spawn([held = std::move(held)] {});
}

MeetingSession::~MeetingSession() {
  // The flag goes up before the join is handed over, or the task would wait for a capture nobody
  // told to stop.
  if (stop) stop->store(true);
  join_capture_thread(std::move(capture_thread));
}

void request_stop(MeetingSession& meeting, record::StopReason reason) {
  if (meeting.stop_reason) {
    std::lock_guard<std::mutex> l(meeting.stop_reason->m);
    // After Silence, a later User request leaves Silence in place. The reason is written before
    // the flag goes up, so a thread that sees the flag finds it.
    if (!meeting.stop_reason->reason) meeting.stop_reason->reason = reason;
  }
  meeting.stop->store(true);
}

std::optional<std::string> stop_active_meeting(AppMeetings& meetings, record::StopReason reason) {
  auto g = meetings.session.lock();
  if (!g) return std::nullopt;
  const auto& running = (*g)->running;
  if (!running) return std::nullopt;
  // Takes the reason cell's lock inside the session lock; code needing both must keep that order.
  // The slot stays filled, so a repeated call returns the same id.
  request_stop(*running, reason);
  return running->state.meeting_id;
}

std::optional<RunningClock> running_meeting(AppMeetings& meetings) {
  auto g = meetings.session.lock();
  if (!g) return std::nullopt;
  const auto& running = (*g)->running;
  if (!running) return std::nullopt;
  return RunningClock{running->state.meeting_id, running->state.started_at, running->state.offset_ms};
}

std::optional<ActiveState> running_state(AppMeetings& meetings) {
  auto g = meetings.session.lock();
  if (!g) return std::nullopt;
  const auto& running = (*g)->running;
  if (!running) return std::nullopt;
  return running->state;
}

WorkHandle begin_work(AppMeetings& meetings) {
  auto handle = std::make_shared<std::atomic<bool>>(false);
  if (auto g = meetings.work.lock()) (**g).push_back(handle);
  return handle;
}

void end_work(AppMeetings& meetings, const std::weak_ptr<std::atomic<bool>>& handle) {
  const auto own = handle.lock();
  if (!own) return;
  auto g = meetings.work.lock();
  if (!g) return;
  auto& set = **g;
  // Compares pointers, not the flags' values, so another run that is equally uncancelled stays.
  std::erase(set, own);
}

bool work_cancelled(const std::weak_ptr<std::atomic<bool>>& handle) {
  const auto held = handle.lock();
  return !held || held->load(std::memory_order_acquire);
}

std::vector<WorkHandle> cancel_all_work(AppMeetings& meetings) {
  std::vector<WorkHandle> taken;
  // The set is emptied under the lock and the flags are raised after it; a run's later end_work
  // then finds nothing to erase.
  if (auto g = meetings.work.lock()) taken = std::exchange(**g, {});
  for (const auto& handle : taken) handle->store(true, std::memory_order_release);
  return taken;
}

settings::Settings InertEffects::settings() { return settings::default_settings(); }

LiveOutcome InertStages::live(vorbellix::platform::Shell&, AppMeetings&, LiveInput& input) { return drain_capture_events(input); }

std::expected<SharedEngine, std::string> InertEffects::choose_engine(vorbellix::platform::Shell&, const settings::Settings&) {
  return std::unexpected(std::string("No speech model is downloaded"));
}

void install_services(AppMeetings& meetings, std::shared_ptr<const MeetingServices> services) {
  // A piece left out stands in as a program without the application around it would have it.
  if (!services || !services->effects || !services->stages) {
    auto filled = std::make_shared<MeetingServices>(services ? *services : MeetingServices{});
    if (!filled->effects) filled->effects = std::make_shared<InertEffects>();
    if (!filled->stages) filled->stages = std::make_shared<InertStages>();
    services = std::move(filled);
  }
  if (auto g = meetings.services.lock()) **g = std::move(services);
}

std::shared_ptr<const MeetingServices> services(AppMeetings& meetings) {
  // The returned hold keeps this set of services alive even if another is installed meanwhile.
  if (auto g = meetings.services.lock(); g && **g) return **g;
  static const auto fallback = [] {
    auto inert = std::make_shared<MeetingServices>();
    inert->effects = std::make_shared<InertEffects>();
    inert->stages = std::make_shared<InertStages>();
    return std::shared_ptr<const MeetingServices>(std::move(inert));
  }();
  return fallback;
}

LiveOutcome drain_capture_events(LiveInput& input) {
  LiveOutcome out;
  while (auto e = input.events.recv()) {
    // Reading goes on after Ended until recv gives nothing; without an Ended event the reason
    // stays User.
    if (e->kind == record::CaptureEvent::Kind::Ended) out.reason = e->reason;
  }
  return out;
}

// ---- own names ---------------------------------------------------------------------------------

std::optional<std::string> email_local_part(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto part = text.substr(0, at);
  if (text::is_blank(part)) return std::nullopt;
  return std::string(part);
}

OwnNames::OwnNames(std::optional<ProfileNames> profile, const settings::Settings& settings)
    : profile_(std::move(profile)), google_(settings.notetaker.google_calendars), outlook_(settings.notetaker.outlook_calendars) {}

std::optional<std::string> OwnNames::next_own_name() {
  for (;;) {
    switch (stage_) {
      case 0: {
        // The stage moves on before a return, so the next call starts with the following source.
        stage_ = 1;
        if (profile_ && profile_->name && !text::is_blank(*profile_->name)) return *profile_->name;
        break;
      }
      case 1: {
        stage_ = 2;
        if (profile_ && profile_->email) {
          const std::string& email = *profile_->email;
          const auto at = email.find('@');
          // Unlike in email_local_part, an address without "@" is kept whole.
          const std::string part = at == std::string::npos ? email : email.substr(0, at);
          if (!text::is_blank(part)) return part;
        }
        break;
      }
      case 2:
      case 3: {
        const auto& list = stage_ == 2 ? google_ : outlook_;
        while (at_ < list.size()) {
          // at_ moves past an entry before its name is returned, and entries without a name are
          // skipped: "x", "a@b" gives "a" and leaves at_ at 2.
          if (auto name = email_local_part(list[at_++])) return name;
        }
        ++stage_;
        // Without the reset, the second list would be read from where the first ended.
        at_ = 0;
        break;
      }
      default: return std::nullopt;
    }
  }
}

// Repeats are kept: a name found in both the profile and a calendar appears twice.
std::vector<std::string> own_names(std::optional<ProfileNames> profile, const settings::Settings& settings) {
  OwnNames it(std::move(profile), settings);
  std::vector<std::string> out;
  while (auto name = it.next_own_name()) out.push_back(std::move(*name));
  return out;
}

}  // namespace vorbellix::meeting::session
