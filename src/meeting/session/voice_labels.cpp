// The other side's speakers settled at stop: the lines' voices clustered, small speakers dropped,
// every line given its nearest speaker and a name, and the names written.
#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <numeric>

#include "core/log.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/active_ui.hpp"
#include "meeting/session/voice_labels.hpp"
#include "meeting/session/state.hpp"

namespace vorbellix::meeting::session {

namespace {

// A shorter line has no say in forming the clusters, yet with a voice print it is still given its
// nearest speaker in number_lines.
constexpr std::int64_t kMinVoiceMs = 1500;
// Bounds the cost, since the likeness table grows with the square of this count: 600 voices take
// 360,000 floats, and each merge scans the pairs again.
constexpr std::size_t kMaxVoices = 600;
// Merging stops once the best pair falls below this cosine; a pair at exactly this value still
// merges.
constexpr float kMergeAt = 0.4f;
// Of 100,000 ms of clustered speech, a cluster with 4,000 ms stays and one with 2,000 ms is
// dropped.
constexpr float kKeepShare = 0.03f;

double label_norm(std::span<const float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

// A zero or empty vector gives 0 instead of a division by zero. With unequal lengths the product
// covers the shared part while each norm covers its whole vector.
float label_cosine(std::span<const float> a, std::span<const float> b) {
  const double na = label_norm(a), nb = label_norm(b);
  if (na == 0 || nb == 0) return 0.0f;
  double dot = 0;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) dot += static_cast<double>(a[i]) * b[i];
  return static_cast<float>(dot / (na * nb));
}

// The lines whose voices are clustered: those with a voice print and enough speech, the longest
// kMaxVoices of them at most.
std::vector<std::size_t> eligible_voices(const std::vector<LineVoice>& lines) {
  std::vector<std::size_t> eligible;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].embedding && lines[i].voice_ms >= kMinVoiceMs) eligible.push_back(i);
  }
  // The result holds indices into lines. It is in line order up to the cap and longest first above
  // it, where the stable sort leaves equal lengths in line order.
  if (eligible.size() > kMaxVoices) {
    std::stable_sort(eligible.begin(), eligible.end(),
                     [&](std::size_t a, std::size_t b) { return lines[a].voice_ms > lines[b].voice_ms; });
    eligible.resize(kMaxVoices);
  }
  return eligible;
}

// The eligible lines' voices compared two by two, as an n by n table.
std::vector<float> voice_similarity(const std::vector<LineVoice>& lines, const std::vector<std::size_t>& eligible) {
  const std::size_t n = eligible.size();
  std::vector<float> sim(n * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      // Each pair is computed once and mirrored, as merge_voices reads either half. The diagonal
      // stays 0 and is not read.
      const float s = label_cosine(*lines[eligible[i]].embedding, *lines[eligible[j]].embedding);
      sim[i * n + j] = sim[j * n + i] = s;
    }
  }
  return sim;
}

// Merges the two most alike clusters, averaging their likeness to the rest, until no two are alike
// enough; what comes back is each cluster left, as its members' places among the eligible lines.
std::vector<std::vector<std::size_t>> merge_voices(std::vector<float> sim, std::size_t n) {
  // A cluster is known by its slot, which is also its row and column in sim; live lists the slots
  // still in use.
  std::vector<std::optional<std::vector<std::size_t>>> clusters(n);
  for (std::size_t i = 0; i < n; ++i) clusters[i] = std::vector<std::size_t>{i};
  std::vector<std::size_t> live(n);
  std::iota(live.begin(), live.end(), 0);
  for (;;) {
    float best = -std::numeric_limits<float>::infinity();
    std::size_t ba = 0, bb = 0;
    bool any = false;
    for (std::size_t x = 0; x < live.size(); ++x) {
      for (std::size_t y = x + 1; y < live.size(); ++y) {
        const float s = sim[live[x] * n + live[y]];
        if (!any || s > best) {
          best = s;
          ba = x;
          bb = y;
          any = true;
        }
      }
    }
    // any stays false with fewer than two clusters left, which also ends the loop for empty input.
    if (!any || best < kMergeAt) break;
    const std::size_t a = live[ba], b = live[bb];
    const auto na = static_cast<float>(clusters[a]->size()), nb = static_cast<float>(clusters[b]->size());
    for (const std::size_t k : live) {
      if (k == a || k == b) continue;
      // Weighting by size makes this the mean over all the member pairs: sizes 3 and 1 with
      // likeness 0.8 and 0.4 give (2.4 + 0.4) / 4 = 0.7.
      const float s = (na * sim[a * n + k] + nb * sim[b * n + k]) / (na + nb);
      sim[a * n + k] = sim[k * n + a] = s;
    }
    clusters[a]->insert(clusters[a]->end(), clusters[b]->begin(), clusters[b]->end());
    clusters[b].reset();
    live.erase(live.begin() + static_cast<std::ptrdiff_t>(bb));
  }
  std::vector<std::vector<std::size_t>> merged;
  for (const std::size_t c : live) merged.push_back(std::move(*clusters[c]));
  return merged;
}

// The centroids of the clusters that hold at least kKeepShare of all the clustered speech.
std::vector<std::vector<float>> kept_centroids(const std::vector<LineVoice>& lines, const std::vector<std::size_t>& eligible,
                                               const std::vector<std::vector<std::size_t>>& merged) {
  struct VoiceCluster {
    std::vector<float> centroid;
    std::int64_t voice_ms = 0;
  };
  std::vector<VoiceCluster> all;
  for (const auto& members : merged) {
    VoiceCluster vc;
    for (const std::size_t m : members) {
      const LineVoice& line = lines[eligible[m]];
      vc.voice_ms += line.voice_ms;
      const auto& e = *line.embedding;
      // Each print is scaled to unit length so that a large one does not outweigh the rest, and
      // the epsilon floor keeps a zero print from dividing by zero.
      const float scale = std::max(static_cast<float>(label_norm(e)), std::numeric_limits<float>::epsilon());
      if (vc.centroid.size() < e.size()) vc.centroid.resize(e.size(), 0.0f);
      // The sum is not divided by the member count, because the cosine in nearest_speaker ignores
      // length.
      for (std::size_t i = 0; i < e.size(); ++i) vc.centroid[i] += e[i] / scale;
    }
    all.push_back(std::move(vc));
  }
  float total = 0.0f;
  for (const auto& vc : all) total += static_cast<float>(vc.voice_ms);
  std::vector<std::vector<float>> kept;
  for (auto& vc : all) {
    if (static_cast<float>(vc.voice_ms) >= kKeepShare * total) kept.push_back(std::move(vc.centroid));
  }
  return kept;
}

// Each line's nearest kept speaker, numbered in the order lines first got them. With two speakers or
// more, a line without a voice print carries the speaker of the line before it.
std::vector<std::optional<std::size_t>> number_lines(const std::vector<LineVoice>& lines, const std::vector<std::vector<float>>& kept) {
  std::vector<std::optional<std::size_t>> numbers(lines.size());
  // Seeded below with the speaker of the first line that has a print, so lines before it get a
  // speaker too. With two kept speakers, lines of none, A, none, B end as 0, 0, 0, 1.
  std::optional<std::size_t> carried;
  bool possible = false;
  for (const auto& line : lines) {
    if (!line.embedding) continue;
    if (auto c = nearest_speaker(kept, *line.embedding)) {
      carried = c;
      possible = true;
    }
    break;
  }
  std::vector<std::size_t> order;  // clusters in the order lines first got them
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::optional<std::size_t> cluster;
    if (lines[i].embedding) {
      cluster = nearest_speaker(kept, *lines[i].embedding);
      if (cluster) carried = cluster;
    } else if (possible && kept.size() >= 2) {
      // One kept speaker is not enough to get here, so a line without a print then stays without a
      // number.
      cluster = carried;
    }
    if (!cluster) continue;
    auto at = std::find(order.begin(), order.end(), *cluster);
    if (at == order.end()) {
      // Clusters met in the order 2, 0, 2 are numbered 0, 1, 0, so the numbers follow the lines
      // rather than the clustering.
      order.push_back(*cluster);
      at = order.end() - 1;
    }
    numbers[i] = static_cast<std::size_t>(at - order.begin());
  }
  return numbers;
}

// A speaker number for each line, or none (a line without a kept cluster).
std::vector<std::optional<std::size_t>> speaker_numbers(const std::vector<LineVoice>& lines, std::size_t* kept_count) {
  const std::vector<std::size_t> eligible = eligible_voices(lines);
  const auto merged = merge_voices(voice_similarity(lines, eligible), eligible.size());
  const auto kept = kept_centroids(lines, eligible, merged);
  *kept_count = kept.size();
  return number_lines(lines, kept);
}

std::string_view table_name(RowTable table) { return table == RowTable::Segments ? "segments" : "todos"; }

}  // namespace

std::optional<std::size_t> nearest_speaker(const std::vector<std::vector<float>>& centroids, std::span<const float> embedding) {
  std::optional<std::size_t> best;
  float best_sim = 0.0f;
  for (std::size_t i = 0; i < centroids.size(); ++i) {
    const float s = label_cosine(centroids[i], embedding);
    // A tie goes to the later centroid: likeness 0.5 and 0.5 picks index 1. The total order gives
    // NaN a place too, and no minimum applies, so a non-empty list always yields an index.
    if (!best || !(std::strong_order(s, best_sim) < 0)) {
      best = i;
      best_sim = s;
    }
  }
  return best;
}

std::vector<std::string> carry_over_speaker_names(const std::vector<std::optional<std::size_t>>& numbers,
                                                  const std::vector<std::optional<std::string>>& prior) {
  const std::size_t n = std::min(numbers.size(), prior.size());
  std::map<std::size_t, std::map<std::string, std::size_t>> tallies;
  std::map<std::size_t, std::size_t> named;
  std::vector<std::size_t> distinct;
  for (std::size_t i = 0; i < n; ++i) {
    if (!numbers[i]) continue;
    // Speakers are counted over all numbered lines, named or not, since this count decides between
    // a numbered label and "Them" below.
    if (std::find(distinct.begin(), distinct.end(), *numbers[i]) == distinct.end()) distinct.push_back(*numbers[i]);
    if (prior[i]) {
      ++tallies[*numbers[i]][*prior[i]];
      ++named[*numbers[i]];
    }
  }
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (prior[i]) {
      out.push_back(*prior[i]);
      continue;
    }
    if (!numbers[i]) {
      out.emplace_back("Them");
      continue;
    }
    const std::size_t num = *numbers[i];
    std::optional<std::string> name;
    if (auto t = tallies.find(num); t != tallies.end()) {
      const auto top = std::max_element(t->second.begin(), t->second.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
      // Three of 4 named lines pass, as 3 is over 2 and at least 2.4; 3 of 6 fail against 3.6, and
      // 2 of 2 fail the count.
      if (top->second > 2 && static_cast<double>(top->second) >= 0.6 * static_cast<double>(named[num])) name = top->first;
    }
    if (name) out.push_back(*name);
    else if (distinct.size() > 1) out.push_back("Speaker " + std::to_string(num + 1));
    else out.emplace_back("Them");
  }
  return out;
}

void apply_voice_labels(AppMeetings& meetings, std::string_view meeting_id, const std::vector<LineVoice>& lines) {
  auto guard = store::db(meetings.db);
  if (!guard) return;
  store::MeetingDb& mdb = *guard->get();
  std::size_t kept = 0;
  const auto numbers = speaker_numbers(lines, &kept);
  std::vector<std::optional<std::string>> prior;
  prior.reserve(lines.size());
  for (const auto& l : lines) prior.push_back(l.speaker);
  const auto names = carry_over_speaker_names(numbers, prior);
  // names has one entry per line, because both inputs were built to the length of lines. A label
  // that fails to save is logged and the rest go on.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (auto ok = set_segment_speaker(mdb, lines[i].segment_id, names[i]); !ok) {
      core::log::warn(kLogTarget, "meeting {}: a speaker label was not saved: {}", meeting_id, ok.error().message());
    }
  }
  (void)reindex_meeting_fts(mdb, meeting_id);
}

store::Result<void> set_segment_speaker(store::MeetingDb& db, std::int64_t id, std::string_view name) {
  VX_TRY_AS(db::execute(db.conn, "UPDATE segments SET speaker = ?2 WHERE id = ?1", {id, name}),
            store::MeetingStoreError::database);
  touch_meeting_of_row(db, RowTable::Segments, id);
  return {};
}

// Does nothing without sync. The meeting is looked up through the row itself, so the row must
// still be there.
void touch_meeting_of_row(store::MeetingDb& db, RowTable table, std::int64_t id) {
  if (!db.sync) return;
  if (auto meeting = meeting_id_of_row(db, table, id)) store::queue_meeting_change(db, *meeting);
}

std::optional<std::string> meeting_id_of_row(store::MeetingDb& db, RowTable table, std::int64_t id) {
  // The table name comes from the enum alone: no caller's text reaches the statement.
  const std::string sql = "SELECT meeting_id FROM " + std::string(table_name(table)) + " WHERE id = ?1";
  auto found = db::query_one(db.conn, sql, {id}, [](const db::Row& row) { return row.get<std::string>(0); });
  // A failed query and a missing row both come back as no meeting, so a caller cannot tell them
  // apart.
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace vorbellix::meeting::session
