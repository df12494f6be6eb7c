/*
 * Pins how transcript text turns into lines of speaker, start in milliseconds and text. Subtitle
 * cues, speaker lines and header blocks have parsers of their own, called here directly, while
 * parse_plain_transcript chooses between a set of lines and a plain document, held as the Lines or
 * Text alternative of ImportContent. Text without a recognised speaker goes to "Them", and a line
 * without a time starts at 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meeting/import/importer.hpp"

namespace vorbellix::meeting::importer {
namespace {

using Ls = std::vector<ImportedLine>;

TEST(ImportSubtitles, CuesGiveTimedSpeakerLines) {
  struct Case {
    std::string name, text;
    Ls want;
  };
  // Times are summed in 64-bit milliseconds: 00:01:02.250 gives 60000 + 2000 + 250 = 62250. The
  // fraction is read as a whole number, so .5 adds 5 ms and not 500. The largest signed value is
  // 9223372036854775807; 2562047788015 hours take 9223372036854000000 of it and leave 775807, so a
  // fraction of 775808 is one too many and the cue is dropped.
  const std::vector<Case> cases = {
      {"srt cue, two text lines joined", "1\n00:00:01,500 --> 00:00:04,000\nHost: good morning\nto all of you\n",
       {{"Host", 1500, "good morning to all of you"}}},
      {"vtt with hours", "00:01:02.250 --> 00:01:05.000\nHi there\n", {{"Them", 62250, "Hi there"}}},
      {"vtt without hours", "01:02.250 --> 01:05.000\nHi there\n", {{"Them", 62250, "Hi there"}}},
      {"seconds only gives nothing", "02.250 --> 05.000\nHi\n", {}},
      {"single fraction digit is ms", "00:00:01.5 --> 00:00:02.0\nx\n", {{"Them", 1005, "x"}}},
      {"empty piece passed over", "00::01:02,000 --> 00:01:03,000\nok\n", {{"Them", 62000, "ok"}}},
      {"voice tag stays, no colon", "00:00:01.000 --> 00:00:02.000\n<v Ana>Hi\n", {{"Them", 1000, "<v Ana>Hi"}}},
      {"digits before colon are not a speaker", "00:00:01.000 --> 00:00:02.000\n12:00 update: all good\n",
       {{"Them", 1000, "12:00 update: all good"}}},
      {"parenthesised speaker", "00:00:01.000 --> 00:00:02.000\nTeam Lead (EU): fine\n",
       {{"Team Lead (EU)", 1000, "fine"}}},
      {"crlf and three line feeds", "1\r\n00:00:01,000 --> x\r\nA: one\r\n\r\n\r\n2\r\n00:00:02,000 --> x\r\nB: two\r\n",
       {{"A", 1000, "one"}, {"B", 2000, "two"}}},
      {"text identifier block gives nothing", "intro\n00:00:01.000 --> 00:00:02.000\nHi\n", {}},
      {"cue without text gives nothing", "1\n00:00:01,000 --> 00:00:02,000\n", {}},
      {"hours past 64 bits of milliseconds refuse the cue, the next one stays",
       "1\n2562047788016:00:00,000 --> x\nlost\n\n2\n00:00:01,000 --> x\nkept\n", {{"Them", 1000, "kept"}}},
      {"the most hours that fit", "2562047788015:00:00,000 --> x\nfar\n", {{"Them", 9223372036854000000, "far"}}},
      {"minutes past 64 bits", "0:153722867280913:00,000 --> x\nlost\n", {}},
      {"the fraction tips the sum over", "2562047788015:00:00,775808 --> x\nlost\n", {}},
      {"negative hours past 64 bits", "-2562047788016:00:00,000 --> x\nlost\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_subtitle_cues(c.text), c.want) << c.name;
}

TEST(ImportSpeakerLines, FourWordsWithoutDigitsNameASpeaker) {
  // Four words before the colon still make a speaker and five do not, so the longer line stays
  // whole under "Them". "Note:" has nothing after its colon once trimmed and is kept as text, not
  // as a speaker with an empty line. Blank lines give no entry.
  EXPECT_EQ(parse_speaker_lines("  Ana Maria de Souza: hello \n\nOne two three four five: no\nNote:   \nplain"),
            (Ls{{"Ana Maria de Souza", 0, "hello"},
                {"Them", 0, "One two three four five: no"},
                {"Them", 0, "Note:"},
                {"Them", 0, "plain"}}));
}

TEST(ImportPlainTranscript, LinePatternNeedsSixtyPercentOfAtLeastThreeLines) {
  EXPECT_EQ(parse_plain_transcript("[00:12] Host: hi\n00:15 Guest: good morning\nHost: how are you?\n"),
            ImportContent(Lines{{{"Host", 12000, "hi"}, {"Guest", 15000, "good morning"}, {"Host", 0, "how are you?"}}}));
  // 3 of 5 lines match: 30 >= 30.
  EXPECT_EQ(parse_plain_transcript("A: one\nB: two\nplain\nC: three\nmore plain"),
            ImportContent(Lines{{{"A", 0, "one"}, {"B", 0, "two"}, {"C", 0, "three"}}}));
  // 2 of 5 and 2 of 2 stay documents.
  EXPECT_EQ(parse_plain_transcript("A: one\nB: two\nplain\nplain\nplain"),
            ImportContent(Text{"A: one\nB: two\nplain\nplain\nplain"}));
  // Both lines match, but two are below the minimum of three, so the text comes back as a document
  // with its outer whitespace trimmed.
  EXPECT_EQ(parse_plain_transcript("  A: one\nB: two \n"), ImportContent(Text{"A: one\nB: two"}));
  // Hours in the time: 1:02:03.
  const auto timed = parse_plain_transcript("1:02:03 A: x\n1:02:04 B: y\n1:02:05 A: z");
  ASSERT_TRUE(std::holds_alternative<Lines>(timed));
  EXPECT_EQ(std::get<Lines>(timed).lines[0].start_ms, 3'723'000);
}

TEST(ImportPlainTranscript, SpeakerOfFortyOneCharactersMatchesFortyTwoDoesNot) {
  // One letter plus 40 makes 41 characters. Three matching lines meet the count rule, so the
  // length of the name alone decides the outcome.
  const std::string s41 = "A" + std::string(40, 'b');
  const std::string s42 = "A" + std::string(41, 'b');
  auto three = [](const std::string& s) { return s + ": one\n" + s + ": two\n" + s + ": three"; };
  EXPECT_TRUE(std::holds_alternative<Lines>(parse_plain_transcript(three(s41))));
  EXPECT_TRUE(std::holds_alternative<Text>(parse_plain_transcript(three(s42))));
}

TEST(ImportPlainTranscript, HeaderFormNeedsTwoPairsAndATime) {
  const std::string text = "Ana 0:05\nhello there\nhow are you\nBo 1:02:03\nfine thanks\n";
  EXPECT_EQ(parse_plain_transcript(text),
            ImportContent(Lines{{{"Ana", 5000, "hello there"}, {"Ana", 5000, "how are you"}, {"Bo", 3'723'000, "fine thanks"}}}));
  // Called directly, the header parser accepts a single header; the stricter conditions apply in
  // parse_plain_transcript. Text before the first header falls to "Them" at 0.
  EXPECT_EQ(importer::parse_speaker_header("intro\nBo   0:07 \nnext"),
            (Ls{{"Them", 0, "intro"}, {"Bo", 7000, "next"}}));
  // One speaker and one time, or only times of zero: a document.
  EXPECT_EQ(parse_plain_transcript("Ana 0:05\nhello\nthere\n"), ImportContent(Text{"Ana 0:05\nhello\nthere"}));
  EXPECT_EQ(parse_plain_transcript("Ana 0:00\nhello\nBo 0:00\nthere"), ImportContent(Text{"Ana 0:00\nhello\nBo 0:00\nthere"}));
}

}  // namespace
}  // namespace vorbellix::meeting::importer
