/*
 * Turns speech segments into speaker numbers by embedding a clip of each one and clustering the
 * embeddings. cluster_speakers merges a few clean, long anchors bottom-up, spreads their labels
 * over the working segments, refines these against cluster centroids and gives each segment left
 * over its nearest cluster. Segments travel as indices into the caller's spans, paired with a
 * cluster number, so embeddings must stay in segment order. The clustering half calls no model and
 * takes no stop check; only embed_segments can be cancelled.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "meeting/internal/float_order.hpp"
#include "core/try.hpp"
#include "meeting/refine/diarize.hpp"
#include "stt/local/voice_features.hpp"

namespace vorbellix::meeting::refine {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

float distance(std::span<const float> a, std::span<const float> b) {
  // Elements past the end of the shorter vector are ignored, which keeps vectors of unequal length
  // within bounds.
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

float dot(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

void normalise(std::vector<float>& v) {
  float squares = 0.0f;
  for (const float x : v) squares += x * x;
  // An all-zero vector stays as it is, since dividing by its norm would fill it with NaN.
  if (squares > 0.0f) {
    const float norm = std::sqrt(squares);
    for (float& x : v) x /= norm;
  }
}

// The element-wise mean of the members' vectors over the longest of them (shorter ones count as zeros).
template <class Members, class VectorOf>
std::vector<float> mean_of(const Members& members, VectorOf vector_of) {
  std::size_t longest = 0;
  for (const auto& m : members) longest = std::max(longest, vector_of(m).size());
  std::vector<float> sum(longest, 0.0f);
  for (const auto& m : members) {
    const auto& v = vector_of(m);
    for (std::size_t i = 0; i < v.size(); ++i) sum[i] += v[i];
  }
  // The divisor counts every member, also those too short to reach an element: {2, 4} and {4} add
  // up to {6, 4} and give {3, 2}.
  const float count = static_cast<float>(std::max<std::size_t>(members.size(), 1));
  for (float& x : sum) x /= count;
  return sum;
}

std::int64_t duration(const SpeechSegment& s) { return s.end_ms - s.start_ms; }

using Assignment = std::vector<LabelPair>;

std::size_t nearest_cluster(std::span<const Centroid> centroids, std::span<const float> embedding) {
  // The answer is a position in centroids, which must be translated because cluster numbers can
  // have gaps. Without centroids the cluster is 0.
  const auto at = nearest_centroid(centroids, embedding);
  return at ? centroids[*at].first : 0;
}

Assignment assign_nearest(std::span<const std::size_t> working, std::span<const Centroid> centroids,
                          std::span<const std::vector<float>> embeddings) {
  Assignment out;
  out.reserve(working.size());
  for (const std::size_t i : working) out.emplace_back(i, nearest_cluster(centroids, embeddings[i]));
  return out;
}

// Groups of label pairs by cluster number, in order of first appearance.
std::vector<std::pair<std::size_t, std::vector<std::size_t>>> groups_of(std::span<const LabelPair> labels) {
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> groups;
  for (const auto& [segment, cluster] : labels) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == cluster; });
    if (it == groups.end()) {
      groups.push_back({cluster, {segment}});
    } else {
      it->second.push_back(segment);
    }
  }
  return groups;
}

// Bottom-up clustering of the anchors; the label pairs cluster by cluster, members in member order.
Assignment cluster_anchors(std::span<const std::size_t> anchors, std::span<const std::vector<float>> embeddings) {
  const std::size_t n = anchors.size();
  struct Cluster {
    std::vector<std::size_t> members;  // positions in `anchors`
    std::vector<float> centroid;
    bool live = true;
  };
  std::vector<Cluster> clusters(n);
  for (std::size_t i = 0; i < n; ++i) {
    clusters[i].members = {i};
    clusters[i].centroid = embeddings[anchors[i]];
  }
  // Only cells with row below column are filled and read, so each pair is stored once. With the
  // full 800 anchors this is 640,000 floats, which is why the number of anchors is capped.
  std::vector<float> dist(n * n, kInfinity);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) dist[i * n + j] = distance(clusters[i].centroid, clusters[j].centroid);
  }
  for (;;) {
    std::optional<std::pair<std::size_t, std::size_t>> best;
    float best_distance = kInfinity;
    for (std::size_t i = 0; i < n; ++i) {
      if (!clusters[i].live) continue;
      for (std::size_t j = i + 1; j < n; ++j) {
        if (!clusters[j].live) continue;
        const float d = dist[i * n + j];
        // The strict comparison keeps the first pair found on a tie, so the result depends only on
        // the order of the anchors.
        if (!best || d < best_distance) {
          best = {i, j};
          best_distance = d;
        }
      }
    }
    // Two unit vectors 0.7 apart have a cosine of 1 - 0.49 / 2 = 0.755. The negated form also
    // stops on a NaN distance. Every merge retires one cluster, so the loop ends at the latest
    // when a single one is left and no pair is found.
    if (!best || !(best_distance <= kMergeDistance)) break;
    const auto [i, j] = *best;
    auto& into = clusters[i];
    into.members.insert(into.members.end(), clusters[j].members.begin(), clusters[j].members.end());
    clusters[j].live = false;
    clusters[j].members.clear();
    // Averaged from the members' own embeddings rather than from the two centroids, so each anchor
    // weighs the same however the merges were ordered. It is not scaled back to length one here.
    into.centroid = mean_of(into.members, [&](std::size_t m) -> const std::vector<float>& { return embeddings[anchors[m]]; });
    for (std::size_t k = 0; k < n; ++k) {
      if (k == i) continue;
      // Cluster i can be the row or the column of a pair, so the indices are ordered to stay in
      // the filled half. Cells of the retired j with other clusters go stale, but the live checks
      // above skip them.
      const std::size_t lo = std::min(i, k), hi = std::max(i, k);
      dist[lo * n + hi] = clusters[k].live ? distance(into.centroid, clusters[k].centroid) : kInfinity;
    }
  }
  Assignment labels;
  // Numbers run without gaps over the surviving slots: if slots 0 and 2 are live, they become
  // clusters 0 and 1.
  std::size_t number = 0;
  for (const auto& c : clusters) {
    if (!c.live) continue;
    for (const std::size_t m : c.members) labels.emplace_back(anchors[m], number);
    ++number;
  }
  return labels;
}

}  // namespace

std::pair<std::size_t, std::size_t> embedding_clip(const SpeechSegment& segment, std::size_t length) {
  const auto at = [&](std::int64_t ms) {
    // 16 samples per millisecond; times before the audio become 0 and times past its end become
    // its length.
    const auto samples = static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)) * 16u;
    return static_cast<std::size_t>(std::min<std::uint64_t>(samples, length));
  };
  std::size_t start = at(segment.start_ms);
  std::size_t end = std::max(start, at(segment.end_ms));
  const std::size_t n = end - start;
  if (n < kMinEmbedClip) {
    // The extra sample per side makes up for the halves rounding down. A 300 ms segment has 4800
    // samples, so pad is 3200 / 2 + 1 = 1601 and the clip 8002 samples. What is cut off at an edge
    // of the audio is not added on the other side, so a clip there can stay below the minimum.
    const std::size_t pad = (kMinEmbedClip - n) / 2 + 1;
    start = start < pad ? 0 : start - pad;
    end = std::min(end + pad, length);
  } else if (n > kMaxEmbedClip) {
    // A 40 s segment has 640,000 samples, so 80,000 are skipped at the front and the clip covers
    // its seconds 5 to 35.
    start += (n - kMaxEmbedClip) / 2;
    end = start + kMaxEmbedClip;
  }
  return {start, end};
}

core::Result<std::vector<std::vector<float>>> embed_segments(DiarizeModels& models, std::span<const SpeechSegment> segments,
                                                            std::span<const float> samples, const StopCheck& stop) {
  std::vector<std::vector<float>> out;
  out.reserve(segments.size());
  for (const SpeechSegment& segment : segments) {
    if (stop && stop()) return core::fail(std::string(kCancelled));
    const auto [start, end] = embedding_clip(segment, samples.size());
    const auto clip = samples.subspan(start, end - start);
    // A clip too short for a single feature frame fails the whole pass; skipping it would shift
    // every later embedding away from its segment.
    if (stt::local::fbank::feature_frame_count(clip.size()) == 0) return core::fail(std::string(kNoFeatureFrames));
    auto features = VX_TRY(stt::local::fbank::voice_features(clip));
    auto tensor = std::make_shared<stt::local::FloatTensor>();
    tensor->shape = {1, static_cast<std::int64_t>(features.frames), static_cast<std::int64_t>(stt::local::fbank::kFeatureBins)};
    tensor->values = std::move(features.values);
    // The clip's length in samples, not the size of the feature tensor, is what counts towards the
    // worker's limit.
    auto embedding = VX_TRY(run_embedding(models, std::move(tensor), clip.size()));
    normalise(embedding);
    out.push_back(std::move(embedding));
  }
  return out;
}

std::vector<Centroid> cluster_centroids(std::span<const std::vector<float>> embeddings, std::span<const LabelPair> labels) {
  std::vector<Centroid> out;
  for (auto& [cluster, members] : groups_of(labels)) {
    auto centroid = mean_of(members, [&](std::size_t i) -> const std::vector<float>& { return embeddings[i]; });
    // The mean of unit vectors gets shorter the more they differ. Scaling it back to one makes the
    // dot products in nearest_centroid compare direction alone.
    normalise(centroid);
    out.emplace_back(cluster, std::move(centroid));
  }
  return out;
}

std::vector<std::size_t> select_clean_segments(std::span<const SpeechSegment> segments, const std::vector<bool>& clean,
                                               std::int64_t min_ms) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i < clean.size() && clean[i] && duration(segments[i]) >= min_ms) out.push_back(i);
  }
  return out;
}

std::optional<std::size_t> nearest_centroid(std::span<const Centroid> centroids, std::span<const float> embedding) {
  std::optional<std::size_t> best;
  float best_dot = 0.0f;
  for (std::size_t c = 0; c < centroids.size(); ++c) {
    const float d = dot(centroids[c].second, embedding);
    // The first centroid is accepted whatever its dot product, so a best match below zero is still
    // found and the initial 0 is never compared.
    if (!best || total_order_key(d) >= total_order_key(best_dot)) {
      best = c;
      best_dot = d;
    }
  }
  return best;
}

namespace {

// Whether each segment overlaps no other.
std::vector<bool> clean_segments(std::span<const SpeechSegment> segments) {
  const std::size_t n = segments.size();
  std::vector<bool> clean(n, true);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n && clean[i]; ++j) {
      // Segments that merely touch do not overlap: 0 to 1000 ms and 1000 to 2000 ms are both
      // clean.
      if (j != i && segments[j].start_ms < segments[i].end_ms && segments[i].start_ms < segments[j].end_ms) clean[i] = false;
    }
  }
  return clean;
}

// The segments assigned to a speaker (clean ones of a second or more, else all) and the anchors that
// are clustered (clean ones of two seconds or more, else the working ones; at most the longest few).
struct SegmentPicks {
  std::vector<std::size_t> working;
  std::vector<std::size_t> anchors;
};

SegmentPicks pick_segments(std::span<const SpeechSegment> segments) {
  const std::size_t n = segments.size();
  const std::vector<bool> clean = clean_segments(segments);
  std::vector<std::size_t> longer = select_clean_segments(segments, clean, 2000);
  std::vector<std::size_t> medium = select_clean_segments(segments, clean, 1000);
  // With no clean segment of a second or more, all segments are used, so there is something to
  // cluster whenever there is a segment at all.
  if (medium.empty()) {
    medium.resize(n);
    for (std::size_t i = 0; i < n; ++i) medium[i] = i;
  }
  // Either way the anchors are a subset of the working segments, which first_assignment relies on
  // to carry over their labels.
  if (longer.empty()) longer = medium;
  std::vector<std::size_t> anchors = longer;
  if (anchors.size() > kMaxAnchors) {
    std::stable_sort(anchors.begin(), anchors.end(),
                     [&](std::size_t a, std::size_t b) { return duration(segments[a]) > duration(segments[b]); });
    anchors.resize(kMaxAnchors);
    // Back to segment order after the sort by length, because the order of the anchors decides
    // ties and cluster numbers.
    std::sort(anchors.begin(), anchors.end());
  }
  return {std::move(medium), std::move(anchors)};
}

// The anchors' labels without clusters of one, when some cluster holds two or more.
void drop_lone_anchors(Assignment& labels) {
  const auto groups = groups_of(labels);
  const bool any_pair = std::any_of(groups.begin(), groups.end(), [](const auto& g) { return g.second.size() >= 2; });
  // If every cluster has one member, all are kept, since dropping them would leave no labels.
  // Otherwise a lone anchor loses only its label: with groups of 3, 1 and 2, the middle one is
  // placed by its nearest centroid later. The groups are copies, so erasing labels does not change
  // the counts.
  if (any_pair) {
    std::erase_if(labels, [&](const LabelPair& p) {
      const auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == p.second; });
      return it->second.size() < 2;
    });
  }
}

// Each working segment's anchor label, else its nearest cluster.
Assignment first_assignment(std::span<const std::size_t> working, const Assignment& labels,
                            std::span<const std::vector<float>> embeddings) {
  const auto centroids = cluster_centroids(embeddings, labels);
  Assignment assignment;
  assignment.reserve(working.size());
  for (const std::size_t i : working) {
    const auto it = std::find_if(labels.begin(), labels.end(), [&](const LabelPair& p) { return p.first == i; });
    assignment.emplace_back(i, it != labels.end() ? it->second : nearest_cluster(centroids, embeddings[i]));
  }
  return assignment;
}

// Rounds of assigning every working segment to the nearest centroid of the big clusters (all clusters
// when none is big), until the assignment settles.
void refine_assignment(Assignment& assignment, std::span<const std::size_t> working,
                       std::span<const SpeechSegment> segments, std::span<const std::vector<float>> embeddings) {
  for (int iteration = 0; iteration < kRefineIterations; ++iteration) {
    const auto by_cluster = groups_of(assignment);
    std::vector<std::size_t> big;
    for (const auto& [cluster, members] : by_cluster) {
      std::int64_t total = 0;
      for (const std::size_t i : members) total += duration(segments[i]);
      // Both conditions must hold: two segments of 6 s make 12 s and are not big, three of 5 s
      // reach the 15 s and are. A single long segment never is.
      if (members.size() >= 2 && total >= kBigClusterMs) big.push_back(cluster);
    }
    Assignment kept;
    for (const auto& p : assignment) {
      // Small clusters give no centroid while a big one exists, so their segments move to a big
      // cluster in the next assignment and the small number disappears.
      if (big.empty() || std::find(big.begin(), big.end(), p.second) != big.end()) kept.push_back(p);
    }
    const auto centroids = cluster_centroids(embeddings, kept);
    Assignment next = assign_nearest(working, centroids, embeddings);
    // Both lists follow the order of working, so they can be compared directly. An unchanged
    // assignment would give the same centroids again, and further rounds would change nothing.
    if (next == assignment) break;
    assignment = std::move(next);
  }
}

}  // namespace

std::vector<std::size_t> cluster_speakers(std::span<const SpeechSegment> segments, std::span<const std::vector<float>> embeddings) {
  // Only segments that have an embedding are labelled, so the answer is as long as the shorter
  // input.
  const std::size_t n = std::min(segments.size(), embeddings.size());
  if (n == 0) return {};
  segments = segments.first(n);
  embeddings = embeddings.first(n);

  const SegmentPicks picks = pick_segments(segments);
  Assignment labels = cluster_anchors(picks.anchors, embeddings);
  drop_lone_anchors(labels);
  Assignment assignment = first_assignment(picks.working, labels, embeddings);
  refine_assignment(assignment, picks.working, segments, embeddings);

  // Computed afresh from the final assignment, small clusters included, for the segments that took
  // no part in it.
  const auto centroids = cluster_centroids(embeddings, assignment);
  std::vector<std::size_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = std::find_if(assignment.begin(), assignment.end(), [&](const LabelPair& p) { return p.first == i; });
    // Segments outside the working set, such as short or overlapping ones, take a label here
    // without having influenced any centroid.
    out[i] = it != assignment.end() ? it->second : nearest_cluster(centroids, embeddings[i]);
  }
  return out;
}

}  // namespace vorbellix::meeting::refine
