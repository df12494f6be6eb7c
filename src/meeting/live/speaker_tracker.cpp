/*
 * Labels stretches of speech by speaker and remembers the voice behind each label. One thread owns
 * the tracker and takes requests from a channel, so clusters, name tallies and turns need no lock.
 * A stretch is split into voice turns, each is compared with the known clusters, and the labels go
 * back with a key per turn; a later request replaces that key or forgets the turn. Order matters:
 * a turn can inherit from the one before, and a key can only be replaced once its turn is
 * recorded.
 */
#include "meeting/live/speaker_tracker.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "meeting/live/live.hpp"
#include "meeting/session/stages.hpp"

namespace vorbellix::meeting::live {

namespace {

std::chrono::nanoseconds tracker_elapsed(std::chrono::steady_clock::time_point since) {
  return std::max(std::chrono::nanoseconds(0), std::chrono::steady_clock::now() - since);
}

std::uint64_t tracker_audio_ms(std::int64_t start_ms, std::int64_t end_ms) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, end_ms - start_ms));
}

// The cluster a voice is closest to (the later one on equal similarity) and that similarity.
std::optional<std::pair<std::size_t, float>> closest_cluster(const std::vector<VoiceCluster>& clusters, std::span<const float> e) {
  std::optional<std::pair<std::size_t, float>> best;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const float similarity = lines::embedding_cosine(e, clusters[i].centroid);
    if (!best || similarity >= best->second) best = std::pair{i, similarity};
  }
  return best;
}

// A name from the call window wins and is also tallied for the voice, so that later turns without
// a reading can use the name counted for it. Then come the tallied name, a number and finally
// "Them".
std::string tracker_label(SpeakerTracker& tracker, const std::optional<std::size_t>& speaker,
                          const std::optional<std::string>& window_name) {
  if (window_name) {
    if (speaker) ++tracker.name_tallies[*speaker][*window_name];
    return *window_name;
  }
  if (!speaker) return "Them";
  if (const auto tally = tracker.name_tallies.find(*speaker); tally != tracker.name_tallies.end()) {
    if (const auto name = lines::top_tallied_name(tally->second)) return std::string(*name);
  }
  // Numbers appear only once there are two voices to tell apart. Index 1 becomes "Speaker 2".
  if (tracker.clusters.size() > 1) return fmt::format("Speaker {}", *speaker + 1);
  return "Them";
}

}  // namespace

std::optional<std::string> window_name_for_span(session::CallSpeakerLog* log, std::int64_t start_ms, std::int64_t end_ms) {
  if (log == nullptr) return std::nullopt;
  // Matching readings are copied under the lock and judged after it is released, so a writer waits
  // only for the copy.
  std::vector<lines::CallWindowObservation> seen;
  {
    std::lock_guard<std::mutex> l(log->m);
    for (const auto& reading : log->readings)
      if (reading.meeting_ms >= start_ms - lines::kSpanLeadMs && reading.meeting_ms <= end_ms) seen.push_back(reading);
  }
  return lines::speaker_for_span(seen, start_ms, end_ms);
}

SpeakerAssignment assign_speaker(SpeakerTracker& tracker, std::span<const float> samples, std::int64_t start_ms,
                                 std::int64_t end_ms) {
  SpeakerAssignment out;
  out.window_name = window_name_for_span(tracker.call_window.get(), start_ms, end_ms);

  const std::int64_t duration = end_ms - start_ms;
  std::optional<lines::Embedding> embedding;
  // Short turns are not embedded, nor is anything without a voice model; such turns can still get
  // a speaker by inheritance below.
  if (duration >= kEmbedFromMs && tracker.voice_model) embedding = lines::embed_voice(*tracker.voice_model, samples);

  std::optional<std::size_t> speaker;
  if (embedding) {
    const auto best = closest_cluster(tracker.clusters, *embedding);
    if (best && best->second >= kJoinClusterFrom) {
      VoiceCluster& c = tracker.clusters[best->first];
      // Counted first, because the update below divides by the number of voices including this
      // one. With 0.2 from three voices and a new 0.6, the mean becomes 0.2 + 0.4 / 4 = 0.3.
      ++c.count;
      const std::size_t shared = std::min(c.centroid.size(), embedding->size());
      for (std::size_t i = 0; i < shared; ++i) c.centroid[i] += ((*embedding)[i] - c.centroid[i]) / static_cast<float>(c.count);
      speaker = best->first;
    } else if (duration >= kOpenClusterFromMs && tracker.clusters.size() < kMaxLiveClusters) {
      // Only a long enough turn may open a cluster, and only below the limit. Others fall through
      // to the looser match.
      tracker.clusters.push_back({*embedding, 1});
      speaker = tracker.clusters.size() - 1;
    } else if (best && best->second >= kMatchClusterFrom) {
      // This match fell short of kJoinClusterFrom, so it names the speaker but leaves the centroid
      // and count alone. A doubtful voice thus cannot shift the cluster.
      speaker = best->first;
    }
  }
  // Set even when there is no embedding, so take_turn_record cannot pick up one from an earlier
  // turn.
  tracker.last_embedding = std::pair{std::move(embedding), static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration))};

  // The outer optional says whether there was a turn before, the inner one whether it had a
  // speaker. An inherited speaker is stored again below, so a chain of short turns can pass it
  // along.
  if (!speaker && tracker.last_speaker && *tracker.last_speaker && start_ms - tracker.last_turn_end_ms <= kInheritWithinMs)
    speaker = **tracker.last_speaker;
  tracker.last_turn_end_ms = end_ms;
  tracker.last_speaker = speaker;

  out.label = tracker_label(tracker, speaker, out.window_name);
  out.speaker = speaker;
  return out;
}

// Notifies only after the channel has taken the result, so a woken reader finds it there.
bool LabelResultSender::send(LabelResult result) const {
  if (!channel.send(std::move(result))) return false;
  if (notify) notify();
  return true;
}

namespace {

// The record of the turn just assigned, with what the assignment left behind.
TurnRecord take_turn_record(SpeakerTracker& tracker, const SpeakerAssignment& a, std::int64_t key, std::uint64_t fallback_ms) {
  TurnRecord record{a.window_name, std::nullopt, key, fallback_ms};
  // The exchange empties the slot, so each embedding ends up in one record. The fallback duration
  // is used when nothing was left.
  if (auto left = std::exchange(tracker.last_embedding, std::nullopt)) {
    record.embedding = std::move(left->first);
    record.duration_ms = left->second;
  }
  return record;
}

}  // namespace

// Every turn is recorded in the tracker before the result is returned, so a rekey request that
// follows from the result finds its record.
LabelResult label_stretch(SpeakerTracker& tracker, LabelStretch stretch, std::int64_t& next_key, live::LiveLineSink* sink) {
  const std::uint64_t audio_ms = tracker_audio_ms(stretch.start_ms, stretch.end_ms);
  const auto split_began = std::chrono::steady_clock::now();
  lines::VoiceModelHandle* model = tracker.voice_model ? &*tracker.voice_model : nullptr;
  auto turns = lines::split_voice_turns(model, stretch.samples, stretch.start_ms, stretch.end_ms);
  if (sink != nullptr) sink->timing(live::TimingStage::Split, audio_ms, tracker_elapsed(split_began));

  LabelResult result;
  result.stretch_start_ms = stretch.start_ms;
  // With no real split the whole stretch is labelled, and it keeps the voice key that came with
  // the request.
  if (turns.size() < 2) {
    const auto label_began = std::chrono::steady_clock::now();
    const auto a = assign_speaker(tracker, stretch.samples, stretch.start_ms, stretch.end_ms);
    if (sink != nullptr) sink->timing(live::TimingStage::Label, audio_ms, tracker_elapsed(label_began));
    tracker.turns.push_back(take_turn_record(tracker, a, stretch.voice_key, audio_ms));
    result.answer = LabelResult::OneTurn{a.label};
    return result;
  }
  LabelResult::Turns out;
  out.turns.reserve(turns.size());
  for (auto& turn : turns) {
    const auto a = assign_speaker(tracker, turn);
    // Keys count down, so each turn of a split gets its own until rekey_voices replaces it.
    const std::int64_t key = next_key--;
    tracker.turns.push_back(take_turn_record(tracker, a, key, tracker_audio_ms(turn.start_ms, turn.end_ms)));
    // The samples can be moved out now, since assign_speaker has finished reading them.
    out.turns.push_back({std::move(turn.samples), turn.start_ms, turn.end_ms, a.label, key});
  }
  result.answer = std::move(out);
  return result;
}

// A pair with a new key renames the first matching record. One without removes the voice, so it is
// not among those returned at the end.
void rekey_voices(SpeakerTracker& tracker, const RekeyVoices& rekey) {
  for (const auto& [key, new_key] : rekey.keys) {
    if (new_key) {
      const auto it = std::find_if(tracker.turns.begin(), tracker.turns.end(), [&](const TurnRecord& r) { return r.voice_key == key; });
      if (it != tracker.turns.end()) it->voice_key = *new_key;
    } else {
      std::erase_if(tracker.turns, [&](const TurnRecord& r) { return r.voice_key == key; });
    }
  }
}

SpeakerTracker labels_thread_main(SpeakerTracker tracker, record::Channel<LabelRequest>::Receiver requests, LabelResultSender results,
                                  std::shared_ptr<live::LiveLineSink> sink) {
  // Lives as long as the thread, so turns from different stretches do not share a key.
  std::int64_t next_key = kFirstProvisionalKey;
  // Ends when the channel gives no more requests; the tracker then goes back to the caller with
  // the voices it gathered.
  while (auto request = requests.recv()) {
    if (auto* stretch = std::get_if<LabelStretch>(&*request)) {
      // A reader that has gone drops the answer; the tracker is kept up to date all the same.
      (void)results.send(label_stretch(tracker, std::move(*stretch), next_key, sink.get()));
    } else {
      rekey_voices(tracker, std::get<RekeyVoices>(*request));
    }
  }
  requests.close();
  return tracker;
}

}  // namespace vorbellix::meeting::live
