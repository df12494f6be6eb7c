/*
 * Checks the base that the other disfluency steps build on: text is split into word, punctuation
 * and space tokens, and a second list holds the token index of each word. Phrase matching and
 * clause detection use both lists together, so they have to be built from the same text. Words are
 * compared through a folded key that removes differences of case and spelling.
 */
#include "dictionary/disfluency/tokens.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorbellix::dictionary::disfluency;

// Writes a token list as one string so that a row can state it compactly: "no, wait" becomes
// "w[no]p[,]s[ ]w[wait]". A kind that is neither word nor punctuation prints as "s".
std::string shape(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    out += t.kind == TokenKind::Word ? 'w' : t.kind == TokenKind::Punct ? 'p' : 's';
    out += '[';
    out += t.text;
    out += ']';
  }
  return out;
}

TEST(Tokenize, Table) {
  struct Row {
    const char* name;
    std::string_view text, tokens;
  };
  // An apostrophe or hyphen belongs to a word only with letters on both sides, so the one in
  // "dogs' " is punctuation. A run of spaces is a single token even with a line feed in it, and
  // ideographs are not divided into smaller words.
  const Row rows[] = {
      {"empty", "", ""},
      {"words and comma", "no, wait", "w[no]p[,]s[ ]w[wait]"},
      {"apostrophe inside a word", "don't", "w[don't]"},
      {"trailing apostrophe is punctuation", "dogs' ", "w[dogs]p[']s[ ]"},
      {"hyphen joins", "не-не", "w[не-не]"},
      {"right quote joins", "l\u2019homme", "w[l\u2019homme]"},
      {"ideographs form one word", "明天，不对，后天", "w[明天]p[，]w[不对]p[，]w[后天]"},
      {"space run with line feed", "a \n b", "w[a]s[ \n ]w[b]"},
      {"underscore and digits", "x_1 2", "w[x_1]s[ ]w[2]"},
      {"em dash", "a—b", "w[a]p[—]w[b]"},
  };
  for (const Row& row : rows) EXPECT_EQ(shape(tokenize(row.text)), row.tokens) << row.name;
}

// "I" can only be folded after looking at the whole word: it becomes "ı" when the word contains a
// dotless "ı", and "i" otherwise. The Arabic rows drop the vowel mark and the tatweel and reduce
// alef with hamza to a bare alef, so spelling variants get the same key.
TEST(WordKey, Table) {
  struct Row {
    const char* name;
    std::string_view word, key;
  };
  const Row rows[] = {
      {"ascii capitals", "Scratch", "scratch"},
      {"capital I without dotless i", "I", "i"},
      {"capital I with dotless i in the word", "IRMAK\u0131", "\u0131rmak\u0131"},
      {"dotted capital drops its dot", "\u0130stanbul", "istanbul"},
      {"yo folds to ye", "ЁЛКА", "елка"},
      {"arabic marks and tatweel", "\u064a\u064e\u0639\u0640\u0646\u064a", "\u064a\u0639\u0646\u064a"},
      {"alef forms", "\u0623\u0627", "\u0627\u0627"},
      {"right quote", "don\u2019t", "don't"},
  };
  for (const Row& row : rows) EXPECT_EQ(word_key(row.word), row.key) << row.name;
}

TEST(PhraseAt, Table) {
  struct Row {
    const char* name;
    std::string_view text;
    // Counts words, not tokens. In "it is no" word 2 is the last one, so a two-word phrase there
    // must give false without reading on. An empty phrase matches even at 1, one past the only
    // word of "x".
    std::size_t w;
    std::string_view phrase;
    bool matches;
  };
  const Row rows[] = {
      {"two words with one space", "no wait here", 0, "no wait", true},
      {"letter case ignored", "No Wait", 0, "no wait", true},
      {"comma between breaks the phrase", "no, wait", 0, "no wait", false},
      {"line feed between breaks the phrase", "no\nwait", 0, "no wait", false},
      {"runs past the last word", "it is no", 2, "no wait", false},
      {"empty phrase", "x", 1, "", true},
  };
  for (const Row& row : rows) {
    const auto tokens = tokenize(row.text);
    const auto positions = word_positions(tokens);
    const auto words = phrase_words(row.phrase);
    // Only plain spacing may separate the words of a phrase; a comma or a line feed breaks it.
    EXPECT_EQ(phrase_at(tokens, positions, row.w, words), row.matches) << row.name;
  }
}

TEST(StartsClause, Table) {
  struct Row {
    const char* name;
    std::string_view text;
    std::size_t word;  // word position whose boundary before is tested
    bool starts;
  };
  const Row rows[] = {
      {"start of text", "scratch that", 0, true},     {"after a full stop", "ok. scratch", 1, true},
      {"after a colon", "ok: scratch", 1, true},      {"after an em dash", "ok — scratch", 1, true},
      {"after a line break", "ok\nscratch", 1, true}, {"after a plain word", "said scratch", 1, false},
      {"after a comma", "ok, scratch", 1, false},
  };
  for (const Row& row : rows) {
    const auto tokens = tokenize(row.text);
    const auto positions = word_positions(tokens);
    // The word number is first turned into a token index: in "ok. scratch" word 1 is token 3,
    // after the stop and the space. A comma is a boundary that does not start a clause.
    EXPECT_EQ(starts_clause(tokens, boundary_before(tokens, positions[row.word])), row.starts) << row.name;
  }
}

}  // namespace
