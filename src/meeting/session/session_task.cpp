// The meeting's main task: the engine, the live pipeline until the capture ends, then the stop steps.
#include "core/clock.hpp"
#include "core/log.hpp"
#include "db/query.hpp"
#include "meeting/session/events.hpp"
#include "meeting/session/prompt.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/work.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/active_ui.hpp"
#include "meeting/session/task.hpp"
#include "meeting/session/voice_labels.hpp"
#include "meeting/session/state.hpp"
#include "meeting/translate/translate.hpp"

namespace vorbellix::meeting::session {

void set_meeting_engine(AppMeetings& meetings, SharedEngine engine) {
  SharedEngine old;  // let go of after the lock
  auto g = meetings.engine.lock();
  if (!g) return;
  old = std::exchange(**g, std::move(engine));
}

SharedEngine current_meeting_engine(AppMeetings& meetings) {
  auto g = meetings.engine.lock();
  if (!g) return nullptr;
  return **g;
}

SharedEngine take_meeting_engine(AppMeetings& meetings) {
  auto g = meetings.engine.lock_ignoring_poison();
  return std::exchange(*g, nullptr);
}

void run_meeting(vorbellix::platform::Shell& app, AppMeetings& meetings, TaskInput input) {
  const auto svc = services(meetings);
  const std::string id = input.meeting_id;

  // This meeting's own cancel flag among the work in progress, raised by the exit.
  const std::weak_ptr<std::atomic<bool>> work = begin_work(meetings);
  SharedEngine engine;
  if (auto chosen = svc->effects->choose_engine(app, input.settings)) {
    engine = *chosen;
  } else {
    core::log::warn(kLogTarget, "meeting {}: no live transcript: {}", id, chosen.error());
  }
  set_meeting_engine(meetings, engine);
  translate::start_translation_worker(app, meetings.translation_worker, id, meetings.clock);

  LiveInput live{id, input.settings, std::move(input.events), input.speakers, lines::load_voice_model(input.settings.notetaker.separate_voices)};
  const LiveOutcome outcome = svc->stages->live(app, meetings, live);

  // The session leaves the slot only when it is still this meeting's.
  std::shared_ptr<MeetingSession> ended;
  bool took = false;
  {
    auto g = meetings.session.lock();
    if (g && (*g)->running && (*g)->running->state.meeting_id == id) {
      ended = std::exchange((*g)->running, nullptr);
      if (ended->capture_thread.joinable()) ended->capture_thread.join();
      took = true;
    }
  }
  ended.reset();
  if (took) sync_active_meeting_ui(app, meetings);
  // The worker reports its waiting lines failed as its inbox closes; the meeting's question goes.
  translate::stop_translation_worker(meetings.translation_worker, id);
  session::prompt::clear_meeting_prompt(app, meetings, id);

  apply_voice_labels(meetings, id, outcome.voices);

  core::json::OrderedJson stopped = core::json::OrderedJson::object();
  stopped["kind"] = "stopped";
  stopped["reason"] = std::string(record::stop_reason_text(outcome.reason));
  emit_notice(app, id, std::move(stopped));
  core::log::info(kLogTarget, "meeting {} stopped: {}", id, record::stop_reason_name(outcome.reason));

  if (auto guard = store::db(meetings.db)) {
    store::MeetingDb& mdb = *guard->get();
    if (db::execute(mdb.conn, "UPDATE meetings SET ended_at = ?2 WHERE id = ?1", {id, meetings.clock->now_ms()})) {
      if (mdb.sync) store::queue_meeting_change(mdb, id);
      (void)reindex_meeting_fts(mdb, id);
    }
  }

  // The slot is emptied only while it holds this meeting's engine: a newer meeting keeps its own.
  {
    SharedEngine gone;
    if (auto g = meetings.engine.lock(); g && engine && **g == engine) gone = std::exchange(**g, nullptr);
  }
  engine.reset();
  end_work(meetings, work);
  svc->stages->finish(app, meetings, id, input.settings, outcome.failure, input.speakers);
}

}  // namespace vorbellix::meeting::session
