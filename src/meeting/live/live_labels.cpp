// The pending-label book of the live transcript and the labels thread's start and end.
#include "meeting/live/live_labels.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/threads.hpp"
#include "meeting/live/live.hpp"
#include "meeting/session/stages.hpp"

namespace vorbellix::meeting::live {

namespace {

// Tells the labels thread to forget these keys' records (dropped when the thread is not running).
void forget_voice_keys(LiveState& state, const std::vector<std::int64_t>& keys) {
  if (!state.labels.requests || keys.empty()) return;
  live::RekeyVoices rekey;
  // A key paired with no row id is the request to forget that voice; with a row id, as in
  // note_labelled_line, the same message renames it.
  for (const std::int64_t key : keys) rekey.keys.emplace_back(key, std::nullopt);
  (void)state.labels.requests.send(std::move(rekey));
}

// A split answer carries one key per turn. A one-turn answer brings no keys of its own, since its
// voice stays under the stretch's key, so the list is then empty.
std::vector<std::int64_t> provisional_keys_of(const LabelResult& result) {
  std::vector<std::int64_t> keys;
  if (const auto* turns = std::get_if<LabelResult::Turns>(&result.answer)) {
    for (const auto& t : turns->turns) keys.push_back(t.voice_key);
  }
  return keys;
}

}  // namespace

void send_stretch_for_labels(LiveState& state, std::span<const float> samples, std::int64_t start_ms, std::int64_t end_ms) {
  LiveLabelBook& book = state.labels;
  if (!book.requests) return;
  // Counting down from zero gives -1, -2, -3 and so on, which cannot collide with the positive row
  // ids that later replace these keys. A key is used up even when the send below fails.
  const std::int64_t key = --book.voice_key_counter;
  live::LabelStretch stretch{std::vector<float>(samples.begin(), samples.end()), start_ms, end_ms, key};
  if (!book.requests.send(std::move(stretch))) return;
  // Booked after the send succeeded, so an entry stands for a request the queue has taken. A
  // second stretch with the same start replaces the first entry.
  book.pending.insert_or_assign(start_ms, PendingLabel{std::nullopt, 0, std::nullopt, key, false});
}

void drain_label_results(LiveState& state) {
  LiveLabelBook& book = state.labels;
  while (book.results_open) {
    auto result = book.results.try_recv();
    if (!result) {
      // An empty channel may just be quiet. Once it has ended, the flag stops later drains and
      // makes labels_outstanding answer false, so nothing waits for entries that can no longer be
      // answered.
      if (book.results.ended()) book.results_open = false;
      return;
    }
    handle_label_result(state, std::move(*result));
  }
}

void handle_label_result(LiveState& state, LabelResult result) {
  auto& pending = state.labels.pending;
  const auto it = pending.find(result.stretch_start_ms);
  if (it == pending.end()) return;
  // The answer came before the line: it is parked in the entry until note_labelled_line or
  // discard_pending_label takes it out.
  if (!it->second.discarded && !it->second.speaker) {
    it->second.result = std::move(result);
    return;
  }
  // The entry leaves the map before its answer is used, so an answer is applied once and
  // labels_outstanding stops counting it.
  PendingLabel entry = std::move(it->second);
  pending.erase(it);
  if (!entry.discarded) {
    const std::string current = *entry.speaker;
    apply_label_result(state, entry.row_id, current, std::move(result));
    return;
  }
  // For a discarded stretch the shape of the answer decides which keys to forget: the stretch's
  // own for one turn, the turns' keys for a split.
  if (std::holds_alternative<LabelResult::OneTurn>(result.answer)) {
    forget_voice_keys(state, {entry.voice_key});
  } else {
    forget_voice_keys(state, provisional_keys_of(result));
  }
}

void discard_pending_label(LiveState& state, std::int64_t stretch_start_ms) {
  auto& pending = state.labels.pending;
  const auto it = pending.find(stretch_start_ms);
  if (it == pending.end()) return;
  auto result = std::exchange(it->second.result, std::nullopt);
  // With no answer yet the entry must stay, marked, or handle_label_result would find nothing and
  // the voices would not be forgotten.
  if (!result) {
    it->second.discarded = true;
    return;
  }
  std::vector<std::int64_t> keys{it->second.voice_key};
  pending.erase(it);
  for (const std::int64_t key : provisional_keys_of(*result)) keys.push_back(key);
  forget_voice_keys(state, keys);
}

void note_labelled_line(LiveState& state, std::int64_t stretch_start_ms, std::int64_t row_id, std::string_view speaker) {
  auto& pending = state.labels.pending;
  const auto it = pending.find(stretch_start_ms);
  if (it == pending.end()) return;
  const std::int64_t key = it->second.voice_key;
  // Recorded even when no answer is waiting, because handle_label_result needs both to apply one
  // that comes later.
  it->second.row_id = row_id;
  it->second.speaker = std::string(speaker);
  if (state.labels.requests) {
    live::RekeyVoices rekey;
    rekey.keys.emplace_back(key, row_id);
    (void)state.labels.requests.send(std::move(rekey));
  }
  if (auto waiting = std::exchange(it->second.result, std::nullopt)) {
    pending.erase(it);
    apply_label_result(state, row_id, speaker, std::move(*waiting));
  }
}

void rekey_split_turns(LiveState& state, const std::vector<LabelledTurn>& turns, const std::vector<std::optional<std::int64_t>>& rows) {
  if (!state.labels.requests || turns.empty()) return;
  live::RekeyVoices rekey;
  // A turn past the end of the rows counts as not stored. Keys -5, -6, -7 with rows {41, none}
  // send -5 to row 41 and ask to forget -6 and -7.
  for (std::size_t i = 0; i < turns.size(); ++i) rekey.keys.emplace_back(turns[i].voice_key, i < rows.size() ? rows[i] : std::nullopt);
  (void)state.labels.requests.send(std::move(rekey));
}

bool labels_outstanding(const LiveState& state) {
  if (!state.labels.results_open) return false;
  for (const auto& [start, entry] : state.labels.pending) {
    // An entry whose line was never stored and never discarded waits for nothing the loop will do.
    if (!entry.result && (entry.speaker || entry.discarded)) return true;
  }
  return false;
}

std::vector<session::LineVoice> line_voices(const live::SpeakerTracker& tracker) {
  std::vector<session::LineVoice> out;
  for (const auto& record : tracker.turns) {
    // Row ids are positive; a key still negative belongs to a stretch or turn whose line never came.
    if (record.voice_key <= 0) continue;
    out.push_back({record.window_name, record.embedding, record.voice_key, static_cast<std::int64_t>(record.duration_ms)});
  }
  return out;
}

// ---- the thread -----------------------------------------------------------------------------

// Written by the thread before it ends and read after the join.
struct LiveLabelsThread::Shared {
  std::optional<live::SpeakerTracker> returned;
  bool failed = false;
};

LiveLabelsThread::~LiveLabelsThread() {
  // Only when the loop left without finishing: the thread ends once its queue is closed.
  if (!thread_.joinable()) return;
  if (state_) state_->labels.requests = {};
  thread_.join();
}

void LiveLabelsThread::start(LiveState& state, live::SpeakerTracker tracker) {
  auto requests = record::Channel<live::LabelRequest>::make();
  auto results = record::Channel<LabelResult>::make();
  auto shared = std::make_shared<Shared>();
  live::LabelResultSender sender{std::move(results.first), state.wake};
  try {
    thread_ = std::thread([shared, tracker = std::move(tracker), rx = std::move(requests.second), sender = std::move(sender),
                           sink = state.sink, wake = state.wake, id = state.meeting_id]() mutable {
      core::threads::set_current_name("meeting-labels");
      try {
        shared->returned = live::labels_thread_main(std::move(tracker), std::move(rx), std::move(sender), std::move(sink));
      } catch (const std::exception& e) {
        // A std::exception is stopped here, because one that leaves a thread's function ends the
        // whole program.
        shared->failed = true;
        core::log::warn(kLiveLogTarget, "meeting {}: the labels' thread failed: {}", id, e.what());
      }
      // The result channel has closed: the loop looks again.
      if (wake) wake();
    });
  } catch (const std::system_error& e) {
    core::log::warn(kLiveLogTarget, "meeting {}: no live speaker labels: {}: {}", state.meeting_id, "a thread for the meeting's labels",
                    e.what());
    // The state has not been touched yet: its request sender stays empty, so
    // send_stretch_for_labels returns at once.
    return;
  }
  shared_ = std::move(shared);
  state_ = &state;
  state.labels.requests = std::move(requests.first);
  state.labels.results = std::move(results.second);
  state.labels.results_open = true;
}

std::vector<session::LineVoice> LiveLabelsThread::finish(LiveState& state) {
  // The order matters: closing the queue lets the thread end, the join makes the shared result
  // readable without a lock, and the drain then sees the last answers. Requests to forget keys are
  // dropped during that drain, but line_voices skips those voices by their negative keys.
  state.labels.requests = {};
  if (thread_.joinable()) thread_.join();
  drain_label_results(state);
  state.labels.results_open = false;
  state.labels.results = {};
  if (!shared_ || shared_->failed || !shared_->returned) return {};
  return line_voices(*shared_->returned);
}

}  // namespace vorbellix::meeting::live
