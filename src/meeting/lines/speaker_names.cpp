/*
 * Decides what to call each speaker by counting name sightings and accepting a name only when it
 * clearly leads. speaker_for_span does so for one stretch of time from call-window observations;
 * label_turns does so per voice cluster, lending a cluster's leading name to its unnamed turns.
 * Both rely on highest_tally and fall back when the evidence is weak.
 */
#include "meeting/lines/speaker_names.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace vorbellix::meeting::lines {

namespace {

// The name with the highest count; on equal counts the first in name order.
const NameTally::value_type* highest_tally(const NameTally& tally) {
  const NameTally::value_type* top = nullptr;
  for (const auto& entry : tally) {
    // The strict comparison keeps the earlier entry on a tie. The pointer leads into `tally` and
    // is null when that is empty.
    if (top == nullptr || entry.second > top->second) top = &entry;
  }
  return top;
}

}  // namespace

std::optional<std::string> speaker_for_span(std::span<const CallWindowObservation> observations,
                                            std::int64_t start_ms, std::int64_t end_ms) {
  std::uint64_t all = 0;
  std::uint64_t speaking = 0;
  NameTally tally;
  for (const auto& o : observations) {
    if (o.meeting_ms < start_ms - kSpanLeadMs || o.meeting_ms > end_ms) continue;
    ++all;
    if (o.names.empty()) continue;
    ++speaking;
    // An observation with several names counts as speech but votes for nobody, which makes the
    // majority harder to reach.
    if (o.names.size() == 1) ++tally[o.names.front()];
  }
  const auto* top = highest_tally(tally);
  if (top == nullptr) return std::nullopt;
  const std::uint64_t count = top->second;
  // The name needs over half of the observations with speech and a quarter of all: 3 votes with 5
  // speaking pass among 12 observations (12 >= 12), not among 13.
  if (2 * count > speaking && 4 * count >= all) return top->first;
  return std::nullopt;
}

std::optional<std::string_view> top_tallied_name(const NameTally& tally) {
  std::uint64_t total = 0;
  for (const auto& entry : tally) total += entry.second;
  const auto* top = highest_tally(tally);
  if (top == nullptr) return std::nullopt;
  const std::uint64_t count = top->second;
  // At least 3 votes and 60 percent: 3 of 5 passes (15 >= 15), 3 of 6 does not. The view is valid
  // only while `tally` lives.
  if (count >= 3 && 5 * count >= 3 * total) return std::string_view(top->first);
  return std::nullopt;
}

std::vector<std::string> label_turns(std::span<const std::optional<std::size_t>> assignments,
                                     std::span<const std::optional<std::string>> names) {
  std::set<std::size_t> clusters;
  for (const auto& a : assignments) {
    if (a) clusters.insert(*a);
  }
  // With a single cluster a number would tell nobody apart, so its unnamed turns become "Them".
  const bool several = clusters.size() > 1;
  const std::size_t n = std::min(assignments.size(), names.size());
  std::map<std::size_t, NameTally> tallies;
  for (std::size_t i = 0; i < n; ++i) {
    if (assignments[i] && names[i]) ++tallies[*assignments[i]][*names[i]];
  }
  std::vector<std::string> labels;
  labels.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (names[i]) {
      labels.push_back(*names[i]);
    } else if (const auto& c = assignments[i]) {
      const auto it = tallies.find(*c);
      std::optional<std::string_view> top;
      if (it != tallies.end()) top = top_tallied_name(it->second);
      if (top) {
        labels.emplace_back(*top);
      } else if (several) {
        // Cluster indexes start at 0 and labels at 1; numbered_speakers recognises this form.
        labels.push_back(fmt::format("Speaker {}", *c + 1));
      } else {
        labels.emplace_back("Them");
      }
    } else {
      labels.emplace_back("Them");
    }
  }
  return labels;
}

}  // namespace vorbellix::meeting::lines
