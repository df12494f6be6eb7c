/*
 * Cuts 16 kHz samples into windows one step apart, runs the segmentation model over them in
 * batches and turns the class scores into one byte of speaker bits per frame. A bit has no meaning
 * outside its own window, so link_tracks compares the frames that neighbouring windows share and
 * gives the bits track numbers that hold across windows. vote_segments then lets the windows that
 * cover a frame vote on who talks in it, and runs of won frames become segments in milliseconds.
 * Masks and tracks share the window index w, and window w is taken to start at sample w * step
 * throughout.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "meeting/internal/float_order.hpp"
#include "core/try.hpp"
#include "meeting/refine/diarize.hpp"

namespace vorbellix::meeting::refine {

namespace {

// round(x) with halves away from zero, of a sample offset divided by the frame shift.
std::int64_t frame_of(std::uint64_t samples, std::uint64_t shift) {
  return static_cast<std::int64_t>(std::round(static_cast<double>(samples) / static_cast<double>(shift)));
}

// The time of a frame is the centre of the stretch of samples it sees: its start plus half the
// receptive field. With a shift of 160 and a field of 400 samples, frame 10 gives 100 + 12.5 ms,
// rounded to 113.
std::int64_t frame_time_ms(std::uint64_t frame, const SegmentationGeometry& g) {
  const double at = 1000.0 * static_cast<double>(frame) * static_cast<double>(g.receptive_field_shift) / 16000.0 +
                    500.0 * static_cast<double>(g.receptive_field_size) / 16000.0;
  return static_cast<std::int64_t>(std::round(at));
}

// Keeps out the values the later steps cannot work with: frame_of divides by the frame shift, and
// a mask has eight bits, so it cannot hold a ninth speaker.
core::Status check_geometry(const SegmentationGeometry& g) {
  if (g.window_size < 10 || g.step == 0) return core::fail("the segmentation model's window is too short");
  if (g.receptive_field_shift == 0) return core::fail("the segmentation model has no frame shift");
  if (g.num_speakers > 8) return core::fail(std::string(kUnexpectedModel));
  return {};
}

// Walks through the orders of p from `depth` on by swapping and keeps the one with the highest
// total. p[c] is the row paired with column c. The work grows with n!, which is 40320 orders at
// the 8 speakers link_tracks allows.
void permute(std::span<const std::uint32_t> a, std::size_t n, std::vector<std::size_t>& p, std::size_t depth,
             std::uint64_t& best_total, std::vector<std::size_t>& best) {
  if (depth == n) {
    std::uint64_t total = 0;
    for (std::size_t c = 0; c < n; ++c) total += a[p[c] * n + c];
    // Strictly greater, so the order found first wins a tie, and a table of zeros leaves `best` at
    // the identity it came in with.
    if (total > best_total) {
      best_total = total;
      best = p;
    }
    return;
  }
  for (std::size_t i = depth; i < n; ++i) {
    std::swap(p[depth], p[i]);
    permute(a, n, p, depth + 1, best_total, best);
    // Undoes the swap, so the next i starts from the same order as this one did.
    std::swap(p[depth], p[i]);
  }
}

}  // namespace

// With length 25, window 10 and step 4, n is 3: the windows at 0, 4, 8 and 12 fit, and since 15 %
// 4 is not zero one more starts at 16 and runs past the end. The caller has to fill up that last
// window.
std::vector<std::uint64_t> window_offsets(std::uint64_t length, std::uint64_t window, std::uint64_t step) {
  std::vector<std::uint64_t> out;
  if (length == 0) return out;
  // Audio that fits into one window gets a single window at 0. This also keeps the subtraction
  // below from wrapping and the division from meeting a zero step.
  if (length <= window || step == 0) {
    out.push_back(0);
    return out;
  }
  const std::uint64_t n = (length - window) / step;
  out.reserve(n + 2);
  for (std::uint64_t k = 0; k <= n; ++k) out.push_back(k * step);
  if ((length - window) % step != 0) out.push_back((n + 1) * step);
  return out;
}

// Picks the best scoring class of each frame and looks up in `powerset` which speakers that class
// stands for, as bits. The values are read window by window, then frame by frame, then class by
// class; the number of windows comes from the caller and not from the first dimension.
core::Result<std::vector<std::vector<std::uint8_t>>> decode_frames(const lines::SegmentationOutput& output, std::size_t windows,
                                                                   std::span<const std::uint8_t> powerset) {
  if (output.dims.size() < 3) return core::fail("the segmentation model gave an output of fewer than three dimensions");
  // A negative dimension would turn into a huge count in the casts below. Zero frames are accepted
  // and give empty masks.
  if (output.dims[1] < 0 || output.dims[2] <= 0) return core::fail("the segmentation model gave no classes");
  const auto frames = static_cast<std::uint64_t>(output.dims[1]);
  const auto classes = static_cast<std::uint64_t>(output.dims[2]);
  std::uint64_t per_window = 0, needed = 0;
  // The products are checked for overflow, because a wrapped one could pass the size test and let
  // the loops read beyond the values.
  if (__builtin_mul_overflow(frames, classes, &per_window) || __builtin_mul_overflow(per_window, windows, &needed) ||
      output.values.size() < needed) {
    return core::fail("the segmentation model gave too few values");
  }
  std::vector<std::vector<std::uint8_t>> out(windows, std::vector<std::uint8_t>(frames, 0));
  for (std::size_t k = 0; k < windows; ++k) {
    const float* block = output.values.data() + k * frames * classes;
    for (std::uint64_t f = 0; f < frames; ++f) {
      const float* scores = block + f * classes;
      std::size_t best = 0;
      for (std::size_t c = 1; c < classes; ++c) {
        // With >= the later of equal scores wins: 0.2, 0.7, 0.7 picks class 2.
        if (total_order_key(scores[c]) >= total_order_key(scores[best])) best = c;
      }
      // A class beyond the table counts as nobody speaking.
      out[k][f] = best < powerset.size() ? powerset[best] : 0;
    }
  }
  return out;
}

// Entry c of the result is the row, the speaker of the previous window, that goes with column c of
// the current one. For n = 2 and the table 1, 9, 8, 0 the identity totals 1 + 0 and the swap 8 +
// 9, so the result is 1, 0. A table smaller than n * n gives the identity.
std::vector<std::size_t> best_speaker_permutation(std::span<const std::uint32_t> co_activity, std::size_t n) {
  std::vector<std::size_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = i;
  std::vector<std::size_t> best = p;
  std::uint64_t best_total = 0;
  if (n > 0 && co_activity.size() >= n * n) permute(co_activity, n, p, 0, best_total, best);
  return best;
}

// Passes track numbers on from one window to the next. A speaker who is silent for a whole window
// has no track there, so the same voice gets a new number when it returns; bringing such tracks
// together is left to later steps.
std::vector<std::vector<std::optional<std::uint64_t>>> link_tracks(const std::vector<std::vector<std::uint8_t>>& masks,
                                                                  const SegmentationGeometry& g) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(g.num_speakers, 8));
  std::vector<std::vector<std::optional<std::uint64_t>>> tracks(masks.size(), std::vector<std::optional<std::uint64_t>>(n));
  std::uint64_t next_track = 0;
  std::vector<std::uint32_t> a(n * n);
  for (std::size_t w = 0; w < masks.size(); ++w) {
    std::uint8_t active = 0;
    for (const std::uint8_t m : masks[w]) active |= m;
    if (w > 0) {
      // The difference of two rounded starts, not the rounded step, because tally_votes places the
      // windows by the same rounding. With step 1600 and shift 270, windows 5, 6 and 7 start at
      // frames 30, 36 and 41, so the distance is 6 once and then 5.
      const std::int64_t d = frame_of(w * g.step, g.receptive_field_shift) - frame_of((w - 1) * g.step, g.receptive_field_shift);
      std::fill(a.begin(), a.end(), 0u);
      const auto& prev = masks[w - 1];
      const auto& cur = masks[w];
      // Frame f of this window is the same moment as frame f + d of the previous one, and the loop
      // ends where the previous window does.
      for (std::size_t f = 0; f < cur.size() && static_cast<std::int64_t>(f) + d < static_cast<std::int64_t>(prev.size()); ++f) {
        if (static_cast<std::int64_t>(f) + d < 0) continue;
        const std::uint8_t pm = prev[static_cast<std::size_t>(static_cast<std::int64_t>(f) + d)];
        const std::uint8_t cm = cur[f];
        if (pm == 0 || cm == 0) continue;
        for (std::size_t p = 0; p < n; ++p) {
          if (!(pm & (1u << p))) continue;
          for (std::size_t c = 0; c < n; ++c) {
            // Counts each pair of speakers heard at the same moment. If the previous window hears
            // speaker 0 and this one hears 0 and 1, both cells of row 0 go up.
            if (cm & (1u << c)) ++a[p * n + c];
          }
        }
      }
      const auto perm = best_speaker_permutation(a, n);
      for (std::size_t c = 0; c < n; ++c) {
        // The permutation gives every speaker a partner, even one it shares no frame with, so the
        // track is passed on only when the pair has enough frames in common.
        if (a[perm[c] * n + c] >= kMinLinkFrames) tracks[w][c] = tracks[w - 1][perm[c]];
      }
    }
    for (std::size_t c = 0; c < n; ++c) {
      if (!(active & (1u << c))) {
        tracks[w][c].reset();
      } else if (!tracks[w][c]) {
        // A number is spent on a speaker who is heard here and inherited no track. Numbers are not
        // used twice, so tracks of different windows can be compared by number alone.
        tracks[w][c] = next_track++;
      }
    }
  }
  return tracks;
}

namespace {

// Per output frame: how many windows cover it, how many speakers they hear in it, and each track's votes.
struct FrameVotes {
  std::vector<float> coverage;
  std::vector<float> active;
  // Pairs of a track and the number of votes it got in that frame.
  std::vector<std::vector<std::pair<std::uint64_t, std::uint16_t>>> votes;
  // One more than the highest track that got a vote; talking_frames sizes its table by it.
  std::uint64_t track_count = 0;
};

FrameVotes tally_votes(const std::vector<std::vector<std::uint8_t>>& masks,
                       const std::vector<std::vector<std::optional<std::uint64_t>>>& tracks,
                       const SegmentationGeometry& g, std::int64_t frames, std::size_t n) {
  FrameVotes tally{std::vector<float>(static_cast<std::size_t>(frames), 0.0f),
                   std::vector<float>(static_cast<std::size_t>(frames), 0.0f),
                   std::vector<std::vector<std::pair<std::uint64_t, std::uint16_t>>>(static_cast<std::size_t>(frames)), 0};
  for (std::size_t w = 0; w < masks.size(); ++w) {
    const std::int64_t first = frame_of(w * g.step, g.receptive_field_shift);
    for (std::size_t f = 0; f < masks[w].size() && first + static_cast<std::int64_t>(f) < frames; ++f) {
      const auto at = static_cast<std::size_t>(first + static_cast<std::int64_t>(f));
      const std::uint8_t mask = masks[w][f];
      tally.coverage[at] += 1.0f;
      // Two speakers talking at once add 2 here and 1 to the coverage, so the quotient of the two
      // is the average number of speakers.
      tally.active[at] += static_cast<float>(std::popcount(mask));
      for (std::size_t c = 0; c < n; ++c) {
        if (!(mask & (1u << c)) || !tracks[w][c]) continue;
        const std::uint64_t track = *tracks[w][c];
        tally.track_count = std::max(tally.track_count, track + 1);
        auto& list = tally.votes[at];
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& v) { return v.first == track; });
        if (it == list.end()) {
          list.emplace_back(track, std::uint16_t{1});
        } else if (it->second < UINT16_MAX) {
          // The count stops at its largest value; wrapping to zero would make the strongest track
          // the weakest.
          ++it->second;
        }
      }
    }
  }
  return tally;
}

// Each track's talking frames: in every frame, the tracks with the most votes, as many as the windows
// hear speakers there on average.
std::vector<std::vector<std::uint64_t>> talking_frames(FrameVotes& tally) {
  std::vector<std::vector<std::uint64_t>> talking(tally.track_count);
  for (std::size_t at = 0; at < tally.votes.size(); ++at) {
    // Adding 0.5 before the cast rounds to the nearest whole number. Three windows that hear 2
    // speakers between them give 1.17 and so one speaker; with 1 between them it is 0.83 and so
    // none. The lower bound avoids dividing zero by zero in a frame no window covers.
    const float expected = tally.active[at] / std::max(tally.coverage[at], 0.000001f) + 0.5f;
    const auto k = static_cast<std::size_t>(expected);
    if (k == 0) continue;
    auto& list = tally.votes[at];
    std::stable_sort(list.begin(), list.end(), [](const auto& x, const auto& y) {
      if (x.second != y.second) return x.second > y.second;
      return x.first < y.first;
    });
    // The list can be shorter than k. Frames are visited in rising order, so each track's list is
    // sorted, which talking_segments needs to find its runs.
    for (std::size_t i = 0; i < std::min(k, list.size()); ++i) talking[list[i].first].push_back(at);
  }
  return talking;
}

// The runs of consecutive talking frames as segments, in time order (then track order).
std::vector<SpeechSegment> talking_segments(const std::vector<std::vector<std::uint64_t>>& talking,
                                            const SegmentationGeometry& g) {
  std::vector<SpeechSegment> out;
  for (std::uint64_t track = 0; track < talking.size(); ++track) {
    const auto& frames_of = talking[track];
    for (std::size_t i = 0; i < frames_of.size();) {
      std::size_t j = i;
      while (j + 1 < frames_of.size() && frames_of[j + 1] == frames_of[j] + 1) ++j;
      const std::int64_t start = frame_time_ms(frames_of[i], g);
      // The end is the time of the frame after the run, so a single frame still lasts one frame
      // shift. With a shift of 160 and a field of 400, frames 10 to 12 run from 113 to 143 ms.
      const std::int64_t end = frame_time_ms(frames_of[j] + 1, g);
      if (end - start >= 1) out.push_back({track, start, end});
      i = j + 1;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const SpeechSegment& x, const SpeechSegment& y) {
    if (x.start_ms != y.start_ms) return x.start_ms < y.start_ms;
    return x.track < y.track;
  });
  return out;
}

}  // namespace

// Needs one entry in `tracks` for each mask, with room for the n speakers, as link_tracks returns
// them. The segments come back in time order and count from the first sample.
std::vector<SpeechSegment> vote_segments(const std::vector<std::vector<std::uint8_t>>& masks,
                                         const std::vector<std::vector<std::optional<std::uint64_t>>>& tracks,
                                         const SegmentationGeometry& g, std::uint64_t length) {
  if (masks.empty() || g.receptive_field_shift == 0) return {};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(g.num_speakers, 8));
  // The smaller of two limits holds: the frames the audio has room for and the frames the windows
  // reach. The first one cuts off votes from the silence that fills up the last window.
  const std::int64_t by_length = static_cast<std::int64_t>(length / g.receptive_field_shift) + 1;
  const std::int64_t by_windows =
      static_cast<std::int64_t>(masks[0].size()) + frame_of(g.step * (masks.size() - 1), g.receptive_field_shift);
  const std::int64_t frames = std::max<std::int64_t>(0, std::min(by_length, by_windows));

  FrameVotes tally = tally_votes(masks, tracks, g, frames, n);
  return talking_segments(talking_frames(tally), g);
}

// Returns the segments of the whole recording or an error, never a part of them. Empty audio gives
// an empty list without running a model.
core::Result<std::vector<SpeechSegment>> segment_speech(DiarizeModels& models, std::span<const float> samples,
                                                        const StopCheck& stop) {
  const SegmentationGeometry& g = models.geometry;
  if (samples.empty()) return std::vector<SpeechSegment>{};
  VX_TRY(check_geometry(g));
  const auto offsets = window_offsets(samples.size(), g.window_size, g.step);
  const std::size_t window = static_cast<std::size_t>(g.window_size);
  std::vector<std::vector<std::uint8_t>> masks;
  masks.reserve(offsets.size());
  for (std::size_t first = 0; first < offsets.size(); first += kSegmentationBatch) {
    // Asked once before each batch, so a batch that is already running is finished first.
    if (stop && stop()) return core::fail(std::string(kCancelled));
    const std::size_t b = std::min(kSegmentationBatch, offsets.size() - first);
    auto tensor = std::make_shared<stt::local::FloatTensor>();
    tensor->shape = {static_cast<std::int64_t>(b), 1, static_cast<std::int64_t>(window)};
    // The model gets windows of full length; what the samples do not fill stays at zero.
    tensor->values.assign(b * window, 0.0f);
    for (std::size_t k = 0; k < b; ++k) {
      const std::size_t from = static_cast<std::size_t>(offsets[first + k]);
      const std::size_t to = std::min(from + window, samples.size());
      // When the step is longer than the window, the last offset can lie beyond the samples. The
      // unsigned difference would then wrap, so that row stays silent instead.
      if (from < to) std::memcpy(tensor->values.data() + k * window, samples.data() + from, (to - from) * sizeof(float));
    }
    // The sample count includes the filling, as it measures what the worker is fed and decides
    // when that worker is replaced.
    auto answer = VX_TRY(run_segmentation_batch(models, std::move(tensor), static_cast<std::uint64_t>(b) * window));
    auto decoded = VX_TRY(decode_frames(answer, b, models.powerset_table));
    for (auto& m : decoded) masks.push_back(std::move(m));
  }
  // Linking and voting look across batch borders, so they wait until the masks of all windows are
  // there.
  const auto tracks = link_tracks(masks, g);
  return vote_segments(masks, tracks, g, samples.size());
}

}  // namespace vorbellix::meeting::refine
