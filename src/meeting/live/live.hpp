#pragma once
// The live transcript of a recording meeting: the capture's speech becomes stored lines while the
// people speak. One decode runs at a time; finished stretches become lines (the microphone's copy
// of the other side's words cut out), the stretch still being spoken is shown as a preview whose
// settled words never change back, and the recorder's health reaches the pages as notices.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "dictionary/types.hpp"
#include "meeting/live/live_labels.hpp"
#include "meeting/live/transcribe.hpp"
#include "meeting/record/capture.hpp"
#include "meeting/session/prompt.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/store/rows.hpp"
#include "meeting/store/session_db.hpp"
#include "settings/dictionary.hpp"

namespace vorbellix::meeting::live {

inline constexpr std::string_view kLiveLogTarget = "vorbellix_lib::meeting::session::live";

enum class TimingStage : std::uint8_t { Queue, Decode, Preview, Split, Label, Store };
std::string_view timing_stage_name(TimingStage stage);

// 0 a new line, 1 its text and times changed, 2 its speaker changed.
enum class LineChange : std::uint8_t { New = 0, Changed = 1, Relabelled = 2 };

struct LinePreview {
  std::string meeting_id;
  store::SegmentSource source = store::SegmentSource::Mic;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;    // the whole preview: the settled words, then the newest tail
  std::string stable;  // the settled words alone
  bool operator==(const LinePreview&) const = default;
};
core::json::OrderedJson line_preview_json(const LinePreview& preview);

// Where the live transcript's results go; safe to call from several threads.
class LiveLineSink {
 public:
  virtual ~LiveLineSink() = default;
  virtual void line_stored(const store::Segment& line, const std::optional<std::string>& language, LineChange change) = 0;
  virtual void line_removed(std::string_view meeting_id, std::int64_t id) = 0;
  virtual void preview(const LinePreview& preview) = 0;
  virtual void line_transcribed(const std::optional<std::string>& language, std::string_view text) = 0;
  virtual void report_transcription_failure(std::string_view message) = 0;
  // Read afresh for every line, so an edit during the meeting reaches the next one.
  virtual settings::Dictionary dictionary_settings() = 0;
  virtual void line_written(bool other_side, std::int64_t start_ms, std::int64_t end_ms, std::uint64_t queued) = 0;
  virtual void timing(TimingStage stage, std::uint64_t audio_ms, std::chrono::nanoseconds took) = 0;
};

dictionary::Dictionary to_text_dictionary(const settings::Dictionary& d);

// ---- lines ----------------------------------------------------------------------------------

struct RecentLine {
  std::string text;
  std::int64_t id = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const RecentLine&) const = default;
};

// The last 30 s of one source's lines (all of them with `keep_all`), in the order stored.
struct RecentLines {
  std::vector<RecentLine> lines;
  bool keep_all = false;
};

inline constexpr std::int64_t kEchoWindowMs = 2'500;
inline constexpr std::int64_t kRecentWindowMs = 30'000;

// Whether a line overlaps [start, end] within 2.5 s on either side.
bool echo_overlaps(const RecentLine& line, std::int64_t start_ms, std::int64_t end_ms);
// The span of a line whose covered edges were cut.
std::pair<std::int64_t, std::int64_t> trimmed_times(const std::vector<bool>& covered, std::int64_t start_ms, std::int64_t end_ms);

// The stored line's id, none when nothing was stored (a microphone line that was all echo), or the
// failure's text. The caller holds the database lock for the whole call.
using StoreLineResult = std::expected<std::optional<std::int64_t>, std::string>;
struct LiveLine {
  std::uint8_t source = 0;  // 0 microphone, 1 other side
  std::optional<std::string> speaker;
  std::optional<std::string> language;
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};
[[nodiscard]] StoreLineResult store_live_line(store::MeetingDb& db, LiveLineSink& sink, const dictionary::Dictionary& dictionary,
                                              std::string_view meeting_id, const LiveLine& line, RecentLines& mic, RecentLines& other);

// The line and its language read back after a change; none when either read fails.
std::optional<std::pair<store::Segment, std::optional<std::string>>> read_back_line(store::MeetingDb& db, std::int64_t id);
[[nodiscard]] store::Result<std::optional<std::string>> segment_language(store::MeetingDb& db, std::int64_t id);

// ---- previews -------------------------------------------------------------------------------

bool is_cjk(char32_t c);
std::vector<std::string> preview_tokens(std::string_view text);
std::string join_tokens(const std::vector<std::string>& tokens);

struct PendingPartial {
  std::vector<float> samples;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

struct LastHypothesis {
  std::int64_t start_ms = 0;
  std::int64_t length_ms = 0;
  std::chrono::nanoseconds took{0};
  std::chrono::steady_clock::time_point at{};
};

struct LineState {
  std::optional<LastHypothesis> last_hypothesis;
  std::optional<std::int64_t> finished_until;
  std::optional<std::int64_t> window_start;
  std::vector<std::string> previous_tokens;
  std::vector<std::string> settled_tokens;
  std::optional<PendingPartial> pending_partial;
};

struct HypothesisResult {
  std::uint8_t source = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::string> text;
  std::chrono::nanoseconds took{0};
};

// ---- the live state and its steps ---------------------------------------------------------------

// A stored other-side line to be replaced by one line per voice turn.
struct SplitJob {
  std::int64_t row_id = 0;
  std::vector<LabelledTurn> turns;
};

// A finished stretch waiting for its decode, or (with `split`) a stored line waiting for its turns'
// decodes; both wait in one queue, in the order they came.
struct TranscriptionJob {
  std::vector<float> samples;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::chrono::steady_clock::time_point queued_at{};
  std::uint8_t source = 0;
  std::optional<SplitJob> split;
};

// What the live transcript needs of the world: where lines go and the lock of the database.
struct LiveState {
  std::string meeting_id;
  std::shared_ptr<LiveLineSink> sink;
  store::MeetingDbCell* db = nullptr;
  // The caller's clock: the stretches' queue times and the decodes' durations are read on it.
  std::shared_ptr<const core::Clock> clock;
  RecentLines mic_lines;
  RecentLines other_lines;
  LineState line_states[2];
  live::LanguageStats languages[2];
  std::deque<TranscriptionJob> jobs;
  std::optional<std::string> first_error;
  struct LabelledLine {
    std::int64_t id = 0;
    std::int64_t end_ms = 0;
    std::string speaker;
  };
  std::optional<LabelledLine> last_labelled_line;
  // Who the call window showed speaking; none without a call window.
  std::shared_ptr<session::CallSpeakerLog> call_speakers;
  // The labels thread's channel ends and the answers waiting for their lines.
  LiveLabelBook labels;
  // Puts the question that the recorder's report calls for to the user.
  std::function<void(session::prompt::PromptKind kind)> ask_prompt;
  // Wakes the loop from any thread, so that `LivePipelineConfig::each_turn` runs soon.
  std::function<void()> wake;
};

// Stores one decoded line: whether a row was stored, and its id.
std::pair<bool, std::int64_t> persist_live_line(LiveState& state, const dictionary::Dictionary& dictionary, const LiveLine& line);
void relabel_line(LiveState& state, std::int64_t id, std::string_view speaker);
// A labelling answer for a stored other-side line whose label is `current`: one turn relabels the
// line when its label differs; several turns queue a split job.
void apply_label_result(LiveState& state, std::int64_t row_id, std::string_view current, LabelResult result);
// After a split job's turns were decoded: the line goes (unless the user edited it meanwhile, in
// which case it stays and the turns are dropped) and each turn's text is stored with its label. The
// row id of each turn's line, none for a turn that gave none.
std::vector<std::optional<std::int64_t>> replace_split_line(LiveState& state, const dictionary::Dictionary& dictionary,
                                                            const SplitJob& job, const std::vector<std::optional<std::string>>& texts,
                                                            const std::vector<std::optional<std::string>>& languages);

// One capture event: jobs, partials, notices and prompts. `ended` holds the stop reason once the
// capture reports its end.
void handle_capture_event(LiveState& state, record::CaptureEvent event, std::optional<record::StopReason>& ended,
                          const std::function<void(core::json::OrderedJson)>& notice);

// The settled words of a preview transcription, and the preview to show.
std::optional<LinePreview> agree_hypothesis(LiveState& state, const HypothesisResult& result);

// ---- the loop -------------------------------------------------------------------------------

// When the source's growing utterance may be decoded again: the new audio needed after a decode
// that took `took_ms`, none when that decode was too slow for another one.
std::optional<std::int64_t> redecode_after_ms(std::int64_t took_ms);

struct SourceChoice {
  bool has_pending = false;
  bool has_final = false;
  std::optional<std::int64_t> pending_start, pending_end;
  std::optional<LastHypothesis> last;  // the last preview decode
  std::optional<std::chrono::steady_clock::time_point> last_finished;
};
// 0 the microphone, 1 the other side, none: nothing may be decoded now.
std::optional<std::uint8_t> choose_source(const SourceChoice& mic, const SourceChoice& other);

struct DecodeRequest {
  std::uint8_t source = 0;
  live::AudioStretch audio;
  live::LanguageStats* stats = nullptr;  // left alone by the caller until `done`
  std::vector<std::string> terms;
  bool preview = false;  // one attempt, no retries
};
// Runs one decode; `done` once, from any thread.
using LiveDecoder = std::function<void(const DecodeRequest&, std::function<void(live::LineOutcome)> done)>;

struct LivePipelineConfig {
  std::string meeting_id;
  std::shared_ptr<LiveLineSink> sink;
  store::MeetingDbCell* db = nullptr;
  std::optional<std::string> fixed_language;
  // Absent: nothing is decoded (no engine, or the application is quitting); read before each decode.
  std::function<LiveDecoder()> decoder;
  std::function<void(core::json::OrderedJson)> notice;
  // The recorder's reports that call for a question (ending soon, still going, still taking notes).
  std::function<void(session::prompt::PromptKind kind)> ask_prompt;
  // Called once as the pipeline starts: the engines' warm-up, which must not hold up the loop.
  std::function<void()> warm;
  // Called on the loop's thread on every turn of the loop (the voice labels' answers are taken in
  // here); `LiveState::wake` brings on a turn.
  std::function<void(LiveState&)> each_turn;
  // Who the call window showed speaking; none without a call window.
  std::shared_ptr<session::CallSpeakerLog> call_speakers;
  // With a tracker, thread "meeting-labels" labels the other side's voices while the meeting records.
  std::optional<live::SpeakerTracker> speaker_tracker;
  // Called each time the loop has nothing left to do and waits (a scripted run steps on it).
  std::function<void()> idle;
  // The caller's clock (the meetings' own in the application).
  std::shared_ptr<const core::Clock> clock;
};

// Runs until the capture's channel has ended and every finished stretch is decoded and stored.
session::LiveOutcome run_live_pipeline(LivePipelineConfig config, record::EventReceiver events);

// The recording meeting's sink and pipeline, as the meeting's main task runs them.
std::shared_ptr<LiveLineSink> make_live_sink(vorbellix::platform::Shell& app, MeetingState& meetings, std::string meeting_id);
session::LiveOutcome live_pipeline(vorbellix::platform::Shell& app, MeetingState& meetings, session::LiveInput& input);

// The decoder of a meeting's speech engines: finished stretches with the engines' retries,
// previews with one engine call.
LiveDecoder speech_decoder(std::shared_ptr<const live::MeetingSpeech> speech, std::optional<std::string> fixed_language);

// The engine a recording meeting transcribes with.
struct SpeechMeetingEngine final : session::MeetingEngine {
  explicit SpeechMeetingEngine(std::shared_ptr<const live::MeetingSpeech> s) : speech(std::move(s)) {}
  std::shared_ptr<const live::MeetingSpeech> speech;
};

// The speech a meeting's work transcribes with, as the session's engine choice gives it, or why
// there is none.
[[nodiscard]] std::expected<std::shared_ptr<const live::MeetingSpeech>, std::string> meeting_speech_engine(
                  vorbellix::platform::Shell& app, MeetingState& meetings, const settings::Settings& settings);

// Loads every distinct engine of the meeting's speech by decoding one second of silence with each,
// one after another; answers are dropped and nothing fails.
void warm_meeting_engines(const live::MeetingSpeech& speech);

}  // namespace vorbellix::meeting::live
