/*
 * Checks how names from different sources are brought together: a name against a list, a spoken
 * name against the invitees, and speaker labels against the names that replace them. Matching by
 * words and by sound gives a result only when a single invitee fits, and the sound keys tested on
 * their own explain which spellings meet. The remaining tests cover the steps around matching,
 * from splitting names and cleaning invitees to reading speakers from lines and applying renames.
 */
#include "meeting/lines/names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorbellix::meeting::testing {
namespace names_test {

using namespace lines;

TEST(NameMatching, NameIsOneOfAList) {
  struct Row {
    std::string name;
    std::vector<std::string> list;
    bool matches;
  };
  // Short forms are built from the name, not from the list: "Maria Lopez" yields mlopez and
  // marial, but "Mlopez" does not find "Maria Lopez". List entries without letters are passed
  // over.
  const std::vector<Row> rows = {
      {"Maria Lopez", {"M. Lopez"}, true},
      {"Maria Lopez", {"maria lopez"}, true},
      {"Maria Lopez", {"mlopez"}, true},
      {"Maria Lopez", {"marial"}, true},
      {"Mlopez", {"Maria Lopez"}, false},
      {"", {"Maria"}, false},
      {"?!", {"Maria"}, false},
      {"Al B", {"alb"}, false},
      {"Maria", {"", "...", "maria"}, true},
  };
  for (const auto& r : rows) EXPECT_EQ(lines::name_matches_any(r.name, r.list), r.matches) << r.name;
}

TEST(NameMatching, UniqueInviteeByWordsAndBySound) {
  const std::vector<std::string> two_kathys = {"Kathy Jones", "Kathy Smith"};
  EXPECT_EQ(lines::unique_name_match("Kathy", two_kathys), std::nullopt);
  EXPECT_EQ(lines::unique_name_match("Kathy", std::vector<std::string>{"Kathy Jones", "Bob"}), "Kathy Jones");
  EXPECT_EQ(lines::unique_name_match("Kathy J", std::vector<std::string>{"Kathy Jones"}), "Kathy Jones");
  // A fuller name does not match an invitee who has only part of it, though the reverse is
  // accepted.
  EXPECT_EQ(lines::unique_name_match("Kathy Jones", std::vector<std::string>{"Kathy"}), std::nullopt);
  EXPECT_EQ(lines::unique_name_match("Kathy Jones", std::vector<std::string>{"kjones"}), "kjones");
  EXPECT_EQ(lines::unique_sound_match("Kathy", std::vector<std::string>{"Cathy Smith", "Bob Stone"}), "Cathy Smith");
  EXPECT_EQ(lines::unique_sound_match("Nicky", std::vector<std::string>{"Nikki Miller"}), "Nikki Miller");
  // Equal sound keys are not enough here: an invitee of one word gets no match by sound.
  EXPECT_EQ(lines::unique_sound_match("Kathy", std::vector<std::string>{"Cathy"}), std::nullopt);
  EXPECT_EQ(lines::unique_sound_match("", std::vector<std::string>{"Cathy Smith"}), std::nullopt);
}

TEST(NameMatching, SoundKeys) {
  // Nicky becomes niki because ck shrinks to k and y turns into i; Philip meets Filip because ph
  // turns into f. A word without letters has an empty key.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Kathy", "kathi"}, {"Cathy", "kathi"}, {"Kathie", "kathi"}, {"Nicky", "niki"}, {"Nikki", "niki"}, {"Marc", "mark"},
      {"Mark", "mark"},   {"Philip", "filip"}, {"Filip", "filip"}, {"Mike", "mik"},   {"Anne", "an"},   {"Sarah", "sara"},
      {"Sara", "sara"},   {"Hugh", "hugh"},   {"123", ""},
  };
  for (const auto& [word, key] : rows) EXPECT_EQ(lines::sound_key(word), key) << word;
}

TEST(NameMatching, WordForms) {
  EXPECT_EQ(lines::name_words("Jean-Luc (PM)"), (std::vector<std::string>{"jean-luc", "pm"}));
  // É takes two bytes in UTF-8, so the result is a whole character, with its case kept.
  EXPECT_EQ(lines::first_letter("Émile"), "É");
  EXPECT_EQ(lines::first_letter(""), "");
}

TEST(NameMatching, InviteeDisplayNames) {
  // An address gives its part before the @, with + and . turned into spaces. "Anna" repeats "ANNA"
  // when case is ignored, so the first one stays, and the second list takes out "Me Myself".
  EXPECT_EQ(lines::invitee_names(std::vector<std::string>{" anna+work@example.com ", "jane.doe@x.org", "ANNA@x.org", "Anna", "Me Myself"},
                          std::vector<std::string>{"Me Myself"}),
            (std::vector<std::string>{"Anna Work", "Jane Doe", "ANNA"}));
  EXPECT_TRUE(lines::invitee_names(std::vector<std::string>{"", "   "}, {}).empty());
}

TEST(NameMatching, NumberedLabelsAndLineSpeakers) {
  std::vector<store::Segment> rows(5);
  const std::vector<std::string> speakers = {"Speaker 2", "Speaker 10", "Speaker 2a", "speaker 2", "Speaker 2"};
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].speaker = speakers[i];
  // Labels come out once each and in text order, which puts 10 before 2.
  EXPECT_EQ(lines::numbered_speakers(rows), (std::vector<std::string>{"Speaker 10", "Speaker 2"}));
  // Only the first colon splits the line, so "hi: there" stays whole.
  EXPECT_EQ(lines::line_speakers(std::vector<std::string>{"[00:01] Speaker 1: hi: there", "no bracket", "[00:02] missing colon"}),
            (std::vector<std::pair<std::string, std::string>>{{"Speaker 1", "hi: there"}}));
}

TEST(NameMatching, RenamesAndLabelReplacement) {
  const std::vector<lines::SpeakerRename> renames = {{"Speaker 1", "Anna"}, {"Speaker 3", "anna"}, {"Speaker 2", "Ben"}};
  // Two labels claim Anna, ignoring case, so both renames are dropped.
  EXPECT_EQ(lines::unambiguous_renames(renames), (std::vector<lines::SpeakerRename>{{"Speaker 2", "Ben"}}));
  EXPECT_EQ(lines::replace_speaker_labels("Speaker 1 and Speaker 12 agreed", std::vector<lines::SpeakerRename>{{"Speaker 1", "Jorvel"}}),
            "Jorvel and Speaker 12 agreed");
}

}  // namespace names_test
}  // namespace vorbellix::meeting::testing
