/*
 * Turns labelled speech segments into the speaker turns of a transcript. build_turns numbers the
 * speakers, joins turns of one speaker, drops short ones that lie inside others, cuts those that
 * are too long at a quiet spot, and finally marks overlaps and numbers the speakers again. The
 * order matters: joining can save a short turn from being dropped and can make one long enough to
 * need cutting. Times are milliseconds from the first sample, at 16 samples each.
 */
#include <algorithm>
#include <numeric>

#include "meeting/internal/float_order.hpp"
#include "meeting/refine/diarize.hpp"

namespace vorbellix::meeting::refine {

namespace {

struct WorkTurn {
  std::uint64_t speaker = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// Compares all three fields, so the order does not depend on how the turns came in. join_turns
// relies on rising starts.
void sort_turns(std::vector<WorkTurn>& turns) {
  std::stable_sort(turns.begin(), turns.end(), [](const WorkTurn& a, const WorkTurn& b) {
    if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
    if (a.end_ms != b.end_ms) return a.end_ms < b.end_ms;
    return a.speaker < b.speaker;
  });
}

// The sample at the centre of the quietest 20 ms window starting every 10 ms from `a`, one window per
// started 10 ms of [a, b); the earliest of equally quiet windows wins.
std::uint64_t quietest_point(std::span<const float> samples, std::uint64_t a, std::uint64_t b) {
  // Rounds up: 400 samples give 3 windows. b must be greater than a, which cut_long_turns sees to.
  const std::uint64_t windows = (b - a + 159) / 160;
  std::uint64_t best_start = a;
  float best_energy = 0.0f;
  for (std::uint64_t w = 0; w < windows; ++w) {
    const std::uint64_t start = a + w * 160;
    float energy = 0.0f;
    // A window that reaches past the samples sums just the part that exists.
    for (std::uint64_t i = start; i < start + 320 && i < samples.size(); ++i) energy += samples[i] * samples[i];
    if (w == 0 || total_order_key(energy) < total_order_key(best_energy)) {
      best_start = start;
      best_energy = energy;
    }
  }
  // Half of the 320 sample window, which moves from its start to its centre.
  return best_start + 160;
}

}  // namespace

// Numbers the labels from 0 in order of their earliest start and returns the numbers in the order
// of the input. Starts 500, 0, 900 with labels 7, 3, 7 give 1, 0, 1.
std::vector<std::uint64_t> renumber_speakers(std::span<const std::int64_t> starts, std::span<const std::uint64_t> labels) {
  const std::size_t n = std::min(starts.size(), labels.size());
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return starts[a] < starts[b]; });
  std::vector<std::uint64_t> seen;
  std::vector<std::uint64_t> out(n);
  for (const std::size_t i : order) {
    auto it = std::find(seen.begin(), seen.end(), labels[i]);
    if (it == seen.end()) {
      seen.push_back(labels[i]);
      it = seen.end() - 1;
    }
    out[i] = static_cast<std::uint64_t>(it - seen.begin());
  }
  return out;
}

namespace {

// The first `n` segments as turns of their speakers, numbered by first appearance, in time order.
std::vector<WorkTurn> numbered_turns(std::span<const SpeechSegment> segments, std::span<const std::size_t> labels,
                                     std::size_t n) {
  std::vector<std::int64_t> starts(n);
  std::vector<std::uint64_t> clusters(n);
  for (std::size_t i = 0; i < n; ++i) {
    starts[i] = segments[i].start_ms;
    clusters[i] = labels[i];
  }
  const auto speakers = renumber_speakers(starts, clusters);

  std::vector<WorkTurn> sorted(n);
  // speakers[i] belongs to segments[i], so the two are put together before sorting moves the
  // turns.
  for (std::size_t i = 0; i < n; ++i) sorted[i] = {speakers[i], segments[i].start_ms, segments[i].end_ms};
  sort_turns(sorted);
  return sorted;
}

// A speaker's turns joined where they overlap, or across a pause shorter than the merge gap in which
// nobody else speaks.
std::vector<WorkTurn> join_turns(const std::vector<WorkTurn>& sorted, const TurnRules& rules) {
  std::vector<WorkTurn> joined;
  for (const WorkTurn& t : sorted) {
    // Searching from the back finds this speaker's latest turn, the one whose end may be moved.
    auto p = std::find_if(joined.rbegin(), joined.rend(), [&](const WorkTurn& u) { return u.speaker == t.speaker; });
    if (p == joined.rend()) {
      joined.push_back(t);
    } else if (p->end_ms >= t.start_ms) {
      // The later turn may end inside the earlier one, so the end must not move back.
      p->end_ms = std::max(p->end_ms, t.end_ms);
    } else if (t.start_ms - p->end_ms >= rules.merge_gap_ms) {
      joined.push_back(t);
    } else {
      const std::int64_t pause_from = p->end_ms;
      const bool other_between = std::any_of(sorted.begin(), sorted.end(), [&](const WorkTurn& u) {
        // Touching the pause is not speaking in it. In a pause from 1000 to 1400, another
        // speaker's turn that ends at 1000 leaves it free, and one that ends at 1001 keeps the
        // turns apart.
        return u.speaker != t.speaker && pause_from < u.end_ms && u.start_ms < t.start_ms;
      });
      if (other_between) {
        joined.push_back(t);
      } else {
        p->end_ms = std::max(p->end_ms, t.end_ms);
      }
    }
  }
  // Joining moves ends, and ends decide the order among turns with the same start.
  sort_turns(joined);
  return joined;
}

// The turns without those shorter than the minimum that lie inside another turn.
std::vector<WorkTurn> drop_contained_short(const std::vector<WorkTurn>& joined, const TurnRules& rules) {
  std::vector<WorkTurn> kept;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const WorkTurn& t = joined[i];
    if (t.end_ms - t.start_ms < rules.min_turn_ms) {
      bool contained = false;
      for (std::size_t j = 0; j < joined.size() && !contained; ++j) {
        // The surrounding turn may belong to any speaker. A short turn that sticks out on one side
        // is kept.
        contained = j != i && joined[j].start_ms <= t.start_ms && t.end_ms <= joined[j].end_ms;
      }
      if (contained) continue;
    }
    kept.push_back(t);
  }
  return kept;
}

// Turns longer than the maximum cut at the quietest point between half the maximum (at most 10 s) and
// the maximum, again and again.
std::vector<SpeakerTurn> cut_long_turns(const std::vector<WorkTurn>& kept, std::span<const float> samples,
                                        const TurnRules& rules) {
  const std::uint64_t length = samples.size();
  // The last start at which a whole 20 ms window still fits into the samples.
  const std::uint64_t last_window = length < 320 ? 0 : length - 320;
  std::vector<SpeakerTurn> out;
  for (const WorkTurn& t : kept) {
    std::int64_t s = t.start_ms;
    const std::int64_t e = t.end_ms;
    // With a maximum of 30 s, a turn from 0 to 70 s is first cut somewhere between 10 and 30 s,
    // and the search starts again from that cut until the rest is no longer than the maximum.
    while (e - s > rules.max_turn_ms) {
      const std::int64_t lo = s + std::min<std::int64_t>(rules.max_turn_ms / 2, 10'000);
      const std::int64_t hi = s + rules.max_turn_ms;
      const std::uint64_t a = static_cast<std::uint64_t>(std::max<std::int64_t>(lo, 0)) * 16;
      // When the samples end before the search range, b falls back to a + 1, so quietest_point
      // still has one window to look at.
      const std::uint64_t b = std::max(std::min(static_cast<std::uint64_t>(std::max<std::int64_t>(hi, 0)) * 16, last_window), a + 1);
      const std::uint64_t cut_sample = quietest_point(samples, a, b);
      // The centre lies 10 ms after the window's start and can pass `hi`, so the cut is brought
      // back into the range.
      std::int64_t cut = std::clamp(static_cast<std::int64_t>(cut_sample * 1000 / 16000), lo, hi);
      cut = std::max(cut, s + 1);  // always progress, whatever the rules
      out.push_back({t.speaker, s, cut, false});
      s = cut;
    }
    out.push_back({t.speaker, s, e, false});
  }
  return out;
}

// The turns in time order, each marked where another speaker talks over it, the speakers numbered
// again by first appearance.
void order_and_number(std::vector<SpeakerTurn>& out) {
  std::stable_sort(out.begin(), out.end(), [](const SpeakerTurn& a, const SpeakerTurn& b) {
    if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
    return a.end_ms < b.end_ms;
  });
  for (auto& t : out) {
    // Done after cutting, so of a long turn only the pieces that someone really talks over are
    // marked. Turns that merely touch do not overlap.
    t.overlapped = std::any_of(out.begin(), out.end(), [&](const SpeakerTurn& o) {
      return o.speaker != t.speaker && o.start_ms < t.end_ms && t.start_ms < o.end_ms;
    });
  }
  std::vector<std::int64_t> final_starts(out.size());
  std::vector<std::uint64_t> final_speakers(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    final_starts[i] = out[i].start_ms;
    final_speakers[i] = out[i].speaker;
  }
  // Dropped turns can leave a number without any turn, and this second numbering closes such gaps.
  const auto numbers = renumber_speakers(final_starts, final_speakers);
  for (std::size_t i = 0; i < out.size(); ++i) out[i].speaker = numbers[i];
}

}  // namespace

// labels[i] is the cluster of segments[i], and entries without a partner are ignored. The segments
// must have been measured on these same samples, because the cuts look up the audio by time.
std::vector<SpeakerTurn> build_turns(std::span<const SpeechSegment> segments, std::span<const std::size_t> labels,
                                     std::span<const float> samples, const TurnRules& rules) {
  const std::size_t n = std::min(segments.size(), labels.size());
  if (n == 0) return {};
  const std::vector<WorkTurn> sorted = numbered_turns(segments, labels, n);
  const std::vector<WorkTurn> joined = join_turns(sorted, rules);
  std::vector<SpeakerTurn> out = cut_long_turns(drop_contained_short(joined, rules), samples, rules);
  order_and_number(out);
  return out;
}

}  // namespace vorbellix::meeting::refine
