/*
 * Splits a stretch of audio into voice turns by comparing voice embeddings on either side of
 * possible boundaries. split_voice_turns first derives a quiet level and a likeness curve,
 * change_points turns dips of the curve into cut positions, and joined_turns embeds the resulting
 * pieces and merges neighbours that match after all. Positions are sample indexes until the last
 * step turns them into milliseconds. Each embedding blocks on the model's worker, so the cost
 * grows with the number of windows and pieces.
 */
#include "meeting/lines/voice_turns.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace vorbellix::meeting::lines {

namespace {

// This is a sum, not a mean, so energies compare only between frames of equal length; a frame
// running past the end counts just the samples it has.
double turn_energy(std::span<const float> samples, std::size_t from, std::size_t length) {
  double sum = 0.0;
  for (std::size_t i = from; i < from + length && i < samples.size(); ++i) {
    sum += static_cast<double>(samples[i]) * static_cast<double>(samples[i]);
  }
  return sum;
}

struct TurnCurvePoint {
  std::size_t position;
  float similarity;
};

struct PendingTurn {
  std::size_t from;
  std::size_t to;
  std::optional<Embedding> embedding;
};

// A frame this far below the stretch's median energy counts as a pause a turn may change at.
double quiet_level(std::span<const float> samples) {
  const std::size_t n = samples.size();
  std::vector<double> energies;
  // The subtraction is unsigned and needs at least one frame of samples, which the caller's
  // minimum length ensures.
  for (std::size_t s = 0; s < n - kSplitEnergyFrame; s += kSplitEnergyFrame) {
    energies.push_back(turn_energy(samples, s, kSplitEnergyFrame));
  }
  double median = 0.0;
  if (!energies.empty()) {
    std::vector<double> scratch = energies;
    // With an even number of frames this picks the upper of the two middle values.
    auto mid = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
    std::nth_element(scratch.begin(), mid, scratch.end());
    median = *mid;
  }
  return kSplitQuietShare * median;
}

// How alike the voice is three hops apart, at each hop where both windows have a voice print.
std::vector<TurnCurvePoint> likeness_curve(VoiceModelHandle& model, std::span<const float> samples) {
  const std::size_t n = samples.size();
  std::vector<std::optional<Embedding>> windows;
  for (std::size_t s = 0; s + kSplitWindow <= n; s += kSplitHop) {
    windows.push_back(embed_voice(model, samples.subspan(s, kSplitWindow)));
  }
  std::vector<TurnCurvePoint> curve;
  // Three hops of 8,000 samples equal one window of 24,000, so windows i and i + 3 touch without
  // overlapping, and the recorded position is where they meet. A stretch of 64,000 samples has six
  // windows and at most three points, at 24,000, 32,000 and 40,000.
  for (std::size_t i = 0; i + 3 < windows.size(); ++i) {
    if (windows[i] && windows[i + 3]) {
      curve.push_back({(i + 3) * kSplitHop, embedding_cosine(*windows[i], *windows[i + 3])});
    }
  }
  return curve;
}

// The quietest frame near a sample, with its energy; none when the search range holds no frame.
std::optional<std::pair<std::size_t, double>> quietest_frame_near(std::span<const float> samples, std::size_t p) {
  const std::size_t n = samples.size();
  const std::size_t lo = p > kSplitQuietSearch ? p - kSplitQuietSearch : 0;
  const std::size_t hi = std::min(n - kSplitEnergyFrame, p + kSplitQuietSearch);
  std::optional<std::size_t> best;
  double best_energy = 0.0;
  // Steps of half a frame make neighbouring frames overlap; on equal energy the earliest frame
  // wins.
  for (std::size_t s = lo; s <= hi; s += kSplitQuietStep) {
    const double e = turn_energy(samples, s, kSplitEnergyFrame);
    if (!best || e < best_energy) {
      best = s;
      best_energy = e;
    }
  }
  if (!best) return std::nullopt;
  return std::pair{*best, best_energy};
}

// The samples where a turn changes: a local dip of the curve below the change level, moved to the
// quietest frame near it when that frame is a pause and leaves both turns long enough.
std::vector<std::size_t> change_points(std::span<const float> samples, const std::vector<TurnCurvePoint>& curve, double quiet) {
  const std::size_t n = samples.size();
  std::vector<std::size_t> changes;
  for (std::size_t k = 0; k < curve.size(); ++k) {
    if (!(curve[k].similarity < kSplitChangeBelow)) continue;
    // The dip is compared with up to five points, two on each side where they exist; at the start
    // the range stays at points 0 to 4. Equal neighbours do not rule a point out, so a flat dip
    // can offer several candidates.
    const std::size_t from = k >= 2 ? k - 2 : 0;
    bool minimum = true;
    for (std::size_t j = from; j < from + 5 && j < curve.size(); ++j) {
      if (curve[k].similarity > curve[j].similarity) minimum = false;
    }
    if (!minimum) continue;
    const auto best = quietest_frame_near(samples, curve[k].position);
    if (!best) continue;
    const auto [frame, best_energy] = *best;
    const std::size_t q = frame + kSplitEnergyFrame / 2;
    const std::size_t after = changes.empty() ? 0 : changes.back();
    // Changes are accepted from left to right, so an earlier one can rule out a later one that
    // lies too close. In a stretch of 64,000 samples only a cut at exactly 32,000 leaves both
    // turns long enough.
    if (best_energy <= quiet && q >= after + kSplitShortestTurn && q + kSplitShortestTurn <= n) changes.push_back(q);
  }
  return changes;
}

// The stretches between the changes, each joined to the one before when their voices are alike.
std::vector<PendingTurn> joined_turns(VoiceModelHandle& model, std::span<const float> samples, std::vector<std::size_t> changes) {
  std::vector<PendingTurn> turns;
  std::size_t from = 0;
  // The end of the stretch acts as a last change, so the final piece is handled in the loop and a
  // stretch without changes still yields one turn.
  changes.push_back(samples.size());
  for (const std::size_t to : changes) {
    auto embedding = embed_voice(model, samples.subspan(from, to - from));
    // A piece without an embedding is never joined, in either direction.
    if (!turns.empty() && turns.back().embedding && embedding &&
        embedding_cosine(*turns.back().embedding, *embedding) >= kSplitJoinFrom) {
      PendingTurn& previous = turns.back();
      previous.to = to;
      // The joined turn is embedded afresh over its whole length, so the next piece is compared
      // with all of it and not just with its first part.
      previous.embedding = embed_voice(model, samples.subspan(previous.from, previous.to - previous.from));
    } else {
      turns.push_back({from, to, std::move(embedding)});
    }
    from = to;
  }
  return turns;
}

}  // namespace

// The product covers the shorter length, but each norm covers its whole vector, so surplus values
// lower the result: (3, 4) against (3) gives 9 / (5 · 3) = 0.6.
float embedding_cosine(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double dot = 0.0;
  for (std::size_t i = 0; i < n; ++i) dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  double na = 0.0;
  for (const float v : a) na += static_cast<double>(v) * static_cast<double>(v);
  double nb = 0.0;
  for (const float v : b) nb += static_cast<double>(v) * static_cast<double>(v);
  if (na == 0.0 || nb == 0.0) return 0.0f;
  return static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

std::vector<VoiceTurn> split_voice_turns(VoiceModelHandle* model, std::span<const float> samples,
                                         std::int64_t start_ms, std::int64_t end_ms) {
  const std::size_t n = samples.size();
  // The minimum of 64,000 samples is twice the shortest turn, so a shorter stretch could not be
  // cut anyway.
  if (model == nullptr || n < kSplitShortestStretch) {
    return {VoiceTurn{std::vector<float>(samples.begin(), samples.end()), start_ms, end_ms}};
  }

  const double quiet = quiet_level(samples);
  const std::vector<TurnCurvePoint> curve = likeness_curve(*model, samples);
  const std::vector<PendingTurn> turns = joined_turns(*model, samples, change_points(samples, curve, quiet));

  std::vector<VoiceTurn> out;
  out.reserve(turns.size());
  for (const auto& t : turns) {
    // Each turn copies its samples and so does not depend on the caller's buffer. At 16 samples
    // per millisecond, a cut at 32,000 lies 2,000 ms after start_ms; on this path the last end
    // also comes from the sample count, and end_ms is not used.
    out.push_back(VoiceTurn{std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(t.from),
                                               samples.begin() + static_cast<std::ptrdiff_t>(t.to)),
                            start_ms + static_cast<std::int64_t>(t.from / 16),
                            start_ms + static_cast<std::int64_t>(t.to / 16)});
  }
  return out;
}

}  // namespace vorbellix::meeting::lines
