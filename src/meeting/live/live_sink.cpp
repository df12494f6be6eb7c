// The recording meeting's receiver of live transcript results: events to the pages, the latency
// and timing lines of the log.
#include <cstdlib>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "meeting/live/live.hpp"
#include "meeting/session/events.hpp"
#include "meeting/session/prompt.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/state.hpp"
#include "meeting/session/task.hpp"
#include "meeting/translate/translate.hpp"

namespace vorbellix::meeting::live {

namespace {

// A line whose speaker equals this name is a mark, which line_stored keeps away from translation.
constexpr std::string_view kLiveMarkSpeaker = "Vorbellix";

// The environment is read once per process, so a later change has no effect. Only the variable's
// presence counts: an empty value or "0" also turns timing on.
bool live_timing_wanted() {
  static const bool wanted = std::getenv("VX_MEETING_TIMING") != nullptr;
  return wanted;
}

// Keeps references to the shell and the meeting state, so both must outlive it. Its timing method
// is also called while stretches are labelled and uses no member, whereas languages_ has no lock
// and is reached only through line_transcribed.
class MeetingLineSink final : public LiveLineSink {
 public:
  MeetingLineSink(vorbellix::platform::Shell& app, MeetingState& meetings, std::string meeting_id)
      : app_(app), meetings_(meetings), meeting_id_(std::move(meeting_id)) {}

  // The line goes out before its language, whose event refers to it by id. The kind of change is
  // ignored, so new and altered lines take the same path.
  void line_stored(const store::Segment& line, const std::optional<std::string>& language, LineChange) override {
    session::emit_line(app_, line);
    if (language) {
      core::json::OrderedJson j = core::json::OrderedJson::object();
      j["meeting_id"] = line.meeting_id;
      j["id"] = line.id;
      j["language"] = *language;
      app_.emit("meeting://line-language", j);
    }
    // Marks never go to live translation.
    if (line.speaker == kLiveMarkSpeaker) return;
    (void)translate::submit_line(meetings_.translation_worker, line.meeting_id,
                                 translate::LineJob{{line.speaker, line.text, language, line.start_ms, line.source, line.id}});
  }
  void line_removed(std::string_view meeting_id, std::int64_t id) override {
    (void)translate::submit_line(meetings_.translation_worker, meeting_id, translate::RemovedJob{id});
    session::emit_line_removed(app_, meeting_id, id);
  }
  void preview(const LinePreview& p) override { app_.emit("meeting://preview", line_preview_json(p)); }
  void line_transcribed(const std::optional<std::string>& language, std::string_view text) override {
    // The watch sees each transcribed line and answers only when there is a language to ask about,
    // so most of the decision rests on state kept across lines.
    if (auto asked = languages_.observe(language, text)) session::prompt::ask_prompt(app_, meetings_, meeting_id_, session::prompt::Language{*asked});
  }
  void report_transcription_failure(std::string_view message) override {
    core::json::OrderedJson j = core::json::OrderedJson::object();
    j["kind"] = "transcription_failed";
    j["message"] = std::string(message);
    session::emit_notice(app_, meeting_id_, std::move(j));
  }
  settings::Dictionary dictionary_settings() override { return session::services(meetings_)->effects->settings().dictionary; }
  void line_written(bool other_side, std::int64_t start_ms, std::int64_t end_ms, std::uint64_t queued) override {
    // The meeting may have stopped or another may have begun by now, and its start time would make
    // the delay meaningless.
    const auto running = session::running_meeting(meetings_);
    if (!running || running->meeting_id != meeting_id_) return;
    // Converts the clock to meeting time, the scale of start_ms and end_ms. With started_at
    // 100000, offset_ms 60000 and the clock at 130000, now is 90000, so a line that ended at 88500
    // was written 1500 ms later.
    const std::int64_t now = std::max<std::int64_t>(0, meetings_.clock->now_ms() - running->started_at + running->offset_ms);
    core::log::info(session::kLogTarget, "meeting line ({}): {} ms of speech written {} ms after it ended; {} queued",
                    other_side ? "other side" : "mic", end_ms - start_ms, now - end_ms, queued);
  }
  void timing(TimingStage stage, std::uint64_t audio_ms, std::chrono::nanoseconds took) override {
    if (!live_timing_wanted()) return;
    core::log::info(session::kLogTarget, "meeting timing: {} of {} ms of audio took {} ms", timing_stage_name(stage), audio_ms,
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }

 private:
  vorbellix::platform::Shell& app_;
  MeetingState& meetings_;
  std::string meeting_id_;
  session::prompt::LanguageWatch languages_;
};

}  // namespace

std::shared_ptr<LiveLineSink> make_live_sink(vorbellix::platform::Shell& app, MeetingState& meetings, std::string meeting_id) {
  return std::make_shared<MeetingLineSink>(app, meetings, std::move(meeting_id));
}

// Wires the running meeting to the loop and returns when the loop ends. The callbacks hold app and
// meetings by reference, so both must last that long. The voice model and the events are moved
// out, so an input serves one run.
session::LiveOutcome live_pipeline(vorbellix::platform::Shell& app, MeetingState& meetings, session::LiveInput& input) {
  LivePipelineConfig config;
  config.meeting_id = input.meeting_id;
  config.sink = make_live_sink(app, meetings, input.meeting_id);
  config.db = &meetings.db;
  config.clock = meetings.clock;
  config.fixed_language = input.settings.stt.language;
  // Looks up the current engine on each call. An empty decoder tells the loop to drop the piece
  // and not wait for an engine.
  config.decoder = [&meetings, fixed = config.fixed_language]() -> LiveDecoder {
    auto engine = std::dynamic_pointer_cast<SpeechMeetingEngine>(session::current_meeting_engine(meetings));
    if (!engine || !engine->speech) return {};
    // The decode holds the engine until it answers, so that the exit can wait for it to let go.
    return [engine, decode = speech_decoder(engine->speech, fixed)](const DecodeRequest& req,
                                                                     std::function<void(live::LineOutcome)> done) {
      // This inner copy of the engine is the one that lasts, since the loop lets go of its decoder
      // once the decode has started.
      decode(req, [engine, done = std::move(done)](live::LineOutcome o) { done(std::move(o)); });
    };
  };
  config.notice = [&app, id = input.meeting_id](core::json::OrderedJson j) { session::emit_notice(app, id, std::move(j)); };
  config.ask_prompt = [&app, &meetings, id = input.meeting_id](session::prompt::PromptKind kind) {
    session::prompt::ask_prompt(app, meetings, id, std::move(kind));
  };
  config.warm = [&meetings] {
    auto engine = std::dynamic_pointer_cast<SpeechMeetingEngine>(session::current_meeting_engine(meetings));
    if (!engine || !engine->speech) return;
    // Runs on the shared runtime, so the loop can start taking events while the models load. The
    // task holds the speech object itself and does not depend on the meeting's engine staying
    // current.
    core::Runtime::global().spawn([speech = engine->speech] { warm_meeting_engines(*speech); });
  };
  config.call_speakers = input.speakers;
  live::SpeakerTracker tracker;
  tracker.voice_model = std::move(input.voice_model);
  // The same log serves the loop and the tracker, which is why window_name_for_span reads it under
  // its mutex.
  tracker.call_window = input.speakers;
  config.speaker_tracker = std::move(tracker);
  return run_live_pipeline(std::move(config), std::move(input.events));
}

}  // namespace vorbellix::meeting::live
