#pragma once
// The live pipeline's side of the speaker labels: each other-side stretch goes to the labels thread,
// and the book pairs each answer with the stretch's stored line, whichever comes first. The book, the
// key counter and the channel ends are used only on the live pipeline's thread.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "meeting/live/speaker_tracker.hpp"
#include "meeting/record/capture.hpp"
#include "meeting/session/stages.hpp"

namespace vorbellix::meeting::session {
struct LineVoice;
}  // namespace vorbellix::meeting::session

namespace vorbellix::meeting::live {

struct LiveState;
class LiveLineSink;

// One stretch sent for labels, until its answer has met its line (or been forgotten).
struct PendingLabel {
  std::optional<LabelResult> result;
  std::int64_t row_id = 0;
  std::optional<std::string> speaker;  // none while the line is not stored
  std::int64_t voice_key = 0;
  bool discarded = false;  // the stretch gave no line
};

struct LiveLabelBook {
  record::Channel<live::LabelRequest>::Sender requests;  // empty when no labels thread runs
  record::Channel<LabelResult>::Receiver results;
  bool results_open = false;
  std::map<std::int64_t, PendingLabel> pending;  // by stretch start
  std::int64_t voice_key_counter = 0;
};

// Sends an other-side stretch to the labels thread and books it (only while the thread runs).
void send_stretch_for_labels(LiveState& state, std::span<const float> samples, std::int64_t start_ms, std::int64_t end_ms);
// Takes every answer that has come, without waiting.
void drain_label_results(LiveState& state);
void handle_label_result(LiveState& state, LabelResult result);
// The stretch gave no line: its voices are forgotten once its answer is there.
void discard_pending_label(LiveState& state, std::int64_t stretch_start_ms);
// The stretch's line was stored: a waiting answer is applied, and the thread learns the row id.
void note_labelled_line(LiveState& state, std::int64_t stretch_start_ms, std::int64_t row_id, std::string_view speaker);
// After a split: each turn's provisional key becomes its line's row id, or is forgotten.
void rekey_split_turns(LiveState& state, const std::vector<LabelledTurn>& turns, const std::vector<std::optional<std::int64_t>>& rows);
// Whether a booked stretch still waits for an answer that can come.
bool labels_outstanding(const LiveState& state);

// The records of turns whose lines were stored, as the stop step labels them.
std::vector<session::LineVoice> line_voices(const live::SpeakerTracker& tracker);

// Thread "meeting-labels" as the live pipeline runs it.
class LiveLabelsThread {
 public:
  LiveLabelsThread() = default;
  LiveLabelsThread(const LiveLabelsThread&) = delete;
  LiveLabelsThread& operator=(const LiveLabelsThread&) = delete;
  // Joins a thread still running, after closing its queue in the state given to `start`, which must
  // outlive this object.
  ~LiveLabelsThread();

  // Spawns the thread with the tracker and gives the state its channel ends; on failure the meeting
  // goes on without live labels.
  void start(LiveState& state, live::SpeakerTracker tracker);
  // Closes the queue, waits for the thread and takes its last answers; the stop step's records, none
  // when the thread failed or never ran.
  std::vector<session::LineVoice> finish(LiveState& state);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  LiveState* state_ = nullptr;
  std::thread thread_;
};

}  // namespace vorbellix::meeting::live
