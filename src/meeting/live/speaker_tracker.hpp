#pragma once
// Live speaker labelling: the thread "meeting-labels" takes each finished stretch of the other side's
// speech, splits it into voice turns, assigns every turn to one of at most 8 voice clusters and answers
// with a label per stretch or per turn. The `SpeakerTracker` belongs to that thread while the meeting
// records (moved in at the spawn, handed back through the join); nothing else touches it meanwhile.
//
//   auto [tx, rx] = Channel<LabelRequest>::make();
//   auto [results_tx, results_rx] = Channel<LabelResult>::make();
//   std::thread t([&] { tracker = labels_thread_main(std::move(tracker), std::move(rx), {results_tx, wake}, sink); });
//   tx.send(LabelStretch{samples, start, end, -1});  ...  tx.release(); t.join();
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "meeting/lines/speaker_names.hpp"
#include "meeting/lines/voice_model.hpp"
#include "meeting/lines/voice_turns.hpp"
#include "meeting/record/capture.hpp"
#include "meeting/session/stages.hpp"

namespace vorbellix::meeting::session {
struct CallSpeakerLog;
}  // namespace vorbellix::meeting::session

namespace vorbellix::meeting::live {
class LiveLineSink;
}  // namespace vorbellix::meeting::live

namespace vorbellix::meeting::live {

inline constexpr std::size_t kMaxLiveClusters = 8;
inline constexpr float kJoinClusterFrom = 0.62f;
inline constexpr float kMatchClusterFrom = 0.45f;
inline constexpr std::int64_t kEmbedFromMs = 1000;
inline constexpr std::int64_t kOpenClusterFromMs = 2000;
inline constexpr std::int64_t kInheritWithinMs = 300;
// The first provisional key of a turn split off a stretch (minus 2 to the 40th); each next one is one lower.
inline constexpr std::int64_t kFirstProvisionalKey = -1'099'511'627'776;

// A live voice: the running mean of its members' embeddings.
struct VoiceCluster {
  lines::Embedding centroid;
  std::uint32_t count = 1;
};

// One labelled turn, as the stop step needs it to label the line once more.
struct TurnRecord {
  std::optional<std::string> window_name;
  std::optional<lines::Embedding> embedding;  // none under 1000 ms, without a model, or when embedding failed
  // The stretch's key, or the provisional key of a turn split off it, until the stored line's row id
  // replaces it.
  std::int64_t voice_key = 0;
  std::uint64_t duration_ms = 0;
};

struct SpeakerTracker {
  std::int64_t last_turn_end_ms = 0;
  // Outer none: no turn yet; then the last turn's cluster, or none when it had no speaker.
  std::optional<std::optional<std::size_t>> last_speaker;
  // Absent when voices are not told apart; then no embedding is ever computed.
  std::optional<lines::VoiceModelHandle> voice_model;
  std::vector<VoiceCluster> clusters;  // creation order; index + 1 is the speaker number
  std::vector<TurnRecord> turns;       // labelling order
  // Left by the latest assignment (its embedding or none, and the turn's length) for the caller to take.
  std::optional<std::pair<std::optional<lines::Embedding>, std::uint64_t>> last_embedding;
  std::map<std::size_t, lines::NameTally> name_tallies;
  // Who the call window showed speaking; absent when the meeting has no call window to read.
  std::shared_ptr<session::CallSpeakerLog> call_window;
};

struct SpeakerAssignment {
  std::optional<std::size_t> speaker;
  std::string label;
  std::optional<std::string> window_name;
};

// The one name the call window showed speaking through [start − 1500 ms, end], read under the log's
// lock; none without a log.
std::optional<std::string> window_name_for_span(session::CallSpeakerLog* log, std::int64_t start_ms, std::int64_t end_ms);

// Assigns one turn to a cluster (opening or moving one as its voice requires) and labels it.
SpeakerAssignment assign_speaker(SpeakerTracker& tracker, std::span<const float> samples, std::int64_t start_ms,
                                 std::int64_t end_ms);
inline SpeakerAssignment assign_speaker(SpeakerTracker& tracker, const lines::VoiceTurn& turn) {
  return assign_speaker(tracker, turn.samples, turn.start_ms, turn.end_ms);
}

// ---- the thread's messages --------------------------------------------------------------------

// One finished stretch of the other side's speech, under the key the live pipeline gave it.
struct LabelStretch {
  std::vector<float> samples;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t voice_key = 0;
};

// Keys of turn records and what they become: the stored line's row id, or none (the record goes).
struct RekeyVoices {
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> keys;
};

using LabelRequest = std::variant<LabelStretch, RekeyVoices>;

// One voice turn of an other-side stretch that held more than one voice.
struct LabelledTurn {
  std::vector<float> samples;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string label;
  std::int64_t voice_key = 0;  // the thread's provisional key
};

// The answer for one other-side stretch (keyed by the stretch's start): one label for the whole
// stretch, or its voice turns in time order.
struct LabelResult {
  struct OneTurn {
    std::string label;
  };
  struct Turns {
    std::vector<LabelledTurn> turns;
  };
  std::variant<OneTurn, Turns> answer;
  std::int64_t stretch_start_ms = 0;
};

// Where the answers go: the result channel, and a call that tells its reader one came.
struct LabelResultSender {
  record::Channel<LabelResult>::Sender channel;
  std::function<void()> notify;
  // False when the reader is gone (the answer is dropped).
  bool send(LabelResult result) const;
};

// Labels one stretch: the turn records it adds and the answer to send. `next_key` is the thread's
// provisional-key counter; `sink` (may be null) receives the "Split" and "Label" timings.
LabelResult label_stretch(SpeakerTracker& tracker, LabelStretch stretch, std::int64_t& next_key,
                          live::LiveLineSink* sink);
// Gives records their stored lines' row ids, or removes them, pair by pair.
void rekey_voices(SpeakerTracker& tracker, const RekeyVoices& rekey);

// The body of thread "meeting-labels": handles requests in arrival order until every sender is gone
// and the queue is empty, then hands the tracker back.
SpeakerTracker labels_thread_main(SpeakerTracker tracker, record::Channel<LabelRequest>::Receiver requests, LabelResultSender results,
                                  std::shared_ptr<live::LiveLineSink> sink);

}  // namespace vorbellix::meeting::live
