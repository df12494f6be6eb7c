/*
 * Checks how speaker turns get their names from what a call window showed. speaker_for_span turns
 * the observations around one turn into a name or null, top_tallied_name picks the name of a whole
 * cluster from counts, and label_turns combines names and clusters into the final labels. Null
 * stands for no clear answer and lets the next source decide.
 */
#include "meeting/lines/speaker_names.hpp"

#include <gtest/gtest.h>

namespace vorbellix::meeting::lines {
namespace {

// Observations lie 1 ms apart from t on, so every row used here falls inside the span from 1000 to
// 2000.
std::vector<CallWindowObservation> names_at(std::int64_t t, std::vector<std::vector<std::string>> shown) {
  std::vector<CallWindowObservation> out;
  for (auto& s : shown) out.push_back({t++, std::move(s)});
  return out;
}

TEST(SpeakerForSpan, TheDominantSingleNameWins) {
  using Names = std::vector<std::vector<std::string>>;
  struct Row {
    const char* what;
    Names shown;
    std::optional<std::string> expected;
  };
  // The first two rows both hold ten observations and differ in one: four sightings of A alone are
  // enough, three are not. A pair on screen names neither of the two.
  const Row rows[] = {
      {"4 A, 2 B, 1 both, 3 nobody", {{"A"}, {"A"}, {"A"}, {"A"}, {"B"}, {"B"}, {"A", "B"}, {}, {}, {}}, "A"},
      {"3 A, 2 B, 1 both, 4 nobody", {{"A"}, {"A"}, {"A"}, {"B"}, {"B"}, {"A", "B"}, {}, {}, {}, {}}, std::nullopt},
      {"1 A among 5", {{"A"}, {}, {}, {}, {}}, std::nullopt},
      {"only pairs", {{"A", "B"}, {"A", "B"}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(speaker_for_span(names_at(1000, row.shown), 1000, 2000), row.expected) << row.what;
  }
}

TEST(SpeakerForSpan, ObservationsCountFrom1500MsBeforeTheStartToTheEnd) {
  // The window is 10000 - 1500 = 8500 up to 12000, with both ends included.
  const std::vector<CallWindowObservation> edge{{8500, {"A"}}, {12000, {"A"}}};
  EXPECT_EQ(speaker_for_span(edge, 10000, 12000), "A");
  const std::vector<CallWindowObservation> outside{{8499, {"A"}}, {12001, {"A"}}, {11000, {}}};
  EXPECT_EQ(speaker_for_span(outside, 10000, 12000), std::nullopt);
}

TEST(TopTalliedName, NeedsThreeCountsAndSixtyPercent) {
  // 3 of 5 is exactly 60 percent and passes, while 3 of 6 is only half.
  EXPECT_EQ(top_tallied_name({{"A", 3}, {"B", 2}}), "A");
  EXPECT_EQ(top_tallied_name({{"A", 2}}), std::nullopt);
  EXPECT_EQ(top_tallied_name({{"A", 3}, {"B", 3}}), std::nullopt);
  EXPECT_EQ(top_tallied_name({{"A", 6}, {"B", 4}}), "A");
  EXPECT_EQ(top_tallied_name({}), std::nullopt);
}

TEST(LabelTurns, WindowNamesThenClusterNamesThenNumbers) {
  using Assign = std::vector<std::optional<std::size_t>>;
  using Names = std::vector<std::optional<std::string>>;
  // One sighting of A is too few to name cluster 0, and with a single cluster the unnamed turns
  // become "Them" instead of a number.
  EXPECT_EQ(label_turns(Assign{0, 0, std::nullopt}, Names{"A", std::nullopt, std::nullopt}),
            (std::vector<std::string>{"A", "Them", "Them"}));
  // With several clusters the number is the cluster index plus one.
  EXPECT_EQ(label_turns(Assign{0, 1}, Names{std::nullopt, std::nullopt}),
            (std::vector<std::string>{"Speaker 1", "Speaker 2"}));
  // Cluster 0 is named A three times out of three: its unnamed turn takes the name.
  EXPECT_EQ(label_turns(Assign{0, 0, 0, 0, 1}, Names{"A", "A", "A", std::nullopt, std::nullopt}),
            (std::vector<std::string>{"A", "A", "A", "A", "Speaker 2"}));
  // The shorter list decides the length; a cluster beyond it still makes several speakers.
  EXPECT_EQ(label_turns(Assign{0, 0, 4}, Names{std::nullopt, std::nullopt}),
            (std::vector<std::string>{"Speaker 1", "Speaker 1"}));
  EXPECT_EQ(label_turns(Assign{0}, Names{std::nullopt, "B"}), (std::vector<std::string>{"Them"}));
}

}  // namespace
}  // namespace vorbellix::meeting::lines
