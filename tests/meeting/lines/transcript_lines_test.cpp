/*
 * Checks the way from stored segments to the lines of a readable transcript. merge_turns joins
 * neighbouring rows of one speaker and cuts long runs, compact_turns also bridges short
 * interjections, and transcript_lines leaves out marks and writes each turn with its time and
 * speaker. The helpers for clock times and sentence ends are tested on their own, since the line
 * format and the cuts depend on them.
 */
#include "meeting/lines/transcript_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorbellix::meeting::testing {
namespace transcript_lines_test {

using store::Segment;
using store::SegmentSource;
using lines::compact_turns;
using lines::merge_turns;
using lines::transcript_lines;

// Ids rise across all tests in the process, so no expectation may rest on a particular id.
Segment row(std::string speaker, std::int64_t start, std::int64_t end, std::string text,
            SegmentSource source = SegmentSource::System) {
  static std::int64_t next_id = 1;
  Segment s;
  s.id = next_id++;
  s.meeting_id = "m";
  s.source = source;
  s.speaker = std::move(speaker);
  s.start_ms = start;
  s.end_ms = end;
  s.text = std::move(text);
  return s;
}

std::vector<std::pair<std::int64_t, std::int64_t>> spans(const std::vector<Segment>& turns) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& t : turns) out.emplace_back(t.start_ms, t.end_ms);
  return out;
}

TEST(TranscriptTurns, JoinGapIsTwoSeconds) {
  // The gap runs from the end of one row to the start of the next: 3000 - 1000 = 2000 ms still
  // joins, 2001 does not.
  EXPECT_EQ(merge_turns(std::vector{row("A", 0, 1000, "one"), row("A", 3000, 4000, "two")}).size(), 1u);
  EXPECT_EQ(merge_turns(std::vector{row("A", 0, 1000, "one"), row("A", 3001, 4000, "two")}).size(), 2u);
  // Rows from different sources stay apart, even with the same speaker and no gap.
  EXPECT_EQ(merge_turns(std::vector{row("A", 0, 1000, "one", SegmentSource::Mic), row("A", 1000, 2000, "two")}).size(), 2u);
}

TEST(TranscriptTurns, LongRunsAreCutAtSentenceEnds) {
  // Rows of 5 s each for 45 s; the row ending at 20 s ends a sentence, the one ending at 29 s does not.
  std::vector<Segment> rows;
  const std::vector<std::pair<std::int64_t, std::int64_t>> times = {
      {0, 5000}, {5000, 10000}, {10000, 15000}, {15000, 20000}, {20000, 25000}, {25000, 29000}, {29000, 35000}, {35000, 45000}};
  for (const auto& [s, e] : times) rows.push_back(row("A", s, e, e == 20000 ? "done." : "and"));
  // The run is cut when the next row would stretch it to 35 s. The cut goes back to the sentence
  // end at 20 s, and the remaining 25 s fit in one turn.
  EXPECT_EQ(spans(merge_turns(rows)), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 20000}, {20000, 45000}}));
  for (auto& r : rows) r.text = "and";
  // Without a sentence end the cut falls at the last row that still fitted, at 29 s.
  EXPECT_EQ(spans(merge_turns(rows)), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 29000}, {29000, 45000}}));
  // Cuts fall only between rows, so a single row of 40 s stays whole.
  EXPECT_EQ(merge_turns(std::vector{row("A", 0, 40000, "long")}).size(), 1u);
}

TEST(TranscriptTurns, ShortInterjectionsAreBridged) {
  const std::vector<Segment> two_words = {row("A", 0, 5000, "We ship"), row("B", 5500, 6000, "sounds good"),
                                          row("A", 6000, 9000, "on Friday.")};
  // A's two rows join around the two words of B, whose turn then follows the joined one. Four
  // words are too many for this, and a mark is not bridged however short it is.
  const auto bridged = compact_turns(two_words);
  ASSERT_EQ(bridged.size(), 2u);
  EXPECT_EQ(bridged[0].text, "We ship on Friday.");
  EXPECT_EQ(bridged[0].end_ms, 9000);
  EXPECT_EQ(bridged[1].speaker, "B");
  const std::vector<Segment> four_words = {row("A", 0, 5000, "We ship"), row("B", 5500, 6000, "yes that sounds good"),
                                           row("A", 6000, 9000, "on Friday.")};
  EXPECT_EQ(compact_turns(four_words).size(), 3u);
  const std::vector<Segment> marked = {row("A", 0, 5000, "We ship"), row("Vorbellix", 5500, 5500, "\u2691"),
                                       row("A", 6000, 9000, "on Friday.")};
  EXPECT_EQ(compact_turns(marked).size(), 3u);
}

TEST(TranscriptTurns, LinesLeaveMarksOutAndWriteTimes) {
  const std::vector<Segment> rows = {row("You", 0, 1000, "hello "), row("You", 1500, 2000, " there"),
                                     row("Vorbellix", 1200, 1200, "\u2691 note"), row("Them", 3'599'999, 3'600'500, "late"),
                                     row("Them", 3'725'000, 3'726'000, "later")};
  // The rows are put in order of start time, with the mark between the two from "You". It must be
  // left out before joining, or "hello there" would be split.
  const std::vector<Segment> ordered = {rows[0], rows[2], rows[1], rows[3], rows[4]};
  // Times are cut down, not rounded: 3,599,999 ms is still 59:59. Hours appear from one hour on,
  // so 3725 s gives 1:02:05.
  EXPECT_EQ(transcript_lines(ordered),
            (std::vector<std::string>{"[00:00] You: hello there", "[59:59] Them: late", "[1:02:05] Them: later"}));
  EXPECT_EQ(lines::clock_time(-5), "00:00");
  EXPECT_EQ(lines::clock_time(3'600'000), "1:00:00");
  EXPECT_EQ(lines::clock_time(65'000), "01:05");
  EXPECT_TRUE(transcript_lines(std::vector<Segment>{}).empty());
}

TEST(TranscriptTurns, SentenceEnds) {
  // Closing quotes, round brackets and spaces are skipped to reach the last mark, but a square
  // bracket is not. Several of the end marks take more than one byte, so looking at the last byte
  // would miss them.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"Done.", true}, {"Done.\" ", true}, {"(Done.)", true}, {"Done.]", false}, {"Really?”", true}, {"終わり。", true},
      {"هل؟", true},   {"", false},       {"\"'", false},     {"no", false},     {"wait…", true},
  };
  for (const auto& [text, ends] : rows) EXPECT_EQ(lines::ends_sentence(text), ends) << text;
}

}  // namespace transcript_lines_test
}  // namespace vorbellix::meeting::testing
