/*
 * Checks how dictionary entries are found in a text and how the text is rewritten, from single
 * characters up to whole passes. Boundary and character comparison come first, because replacing,
 * counting and respelling are expected to follow the same ideas of a whole word and of equal
 * letters. The later tables then fix what differs between the searches: whether case counts,
 * whether a hit inside a longer word counts, and whether ё equals е. Inputs are literals and no
 * state passes between rows.
 */
#include "dictionary/matching.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorbellix::dictionary;

TEST(WordBoundaryAt, Table) {
  struct Row {
    const char* name;
    std::string_view text;
    // Both are in bytes, not characters: in the ideograph row, 3 and 6 skip one three-byte
    // character and cover the next two.
    std::size_t start, length;
    bool whole;
  };
  // Ideographs are written without spaces, so a span beside one still counts as whole, even for
  // Latin letters as in "ok我们". Letters and digits of a spaced script continue a word, and an
  // empty span is never whole.
  const Row rows[] = {
      {"whole word", "say teh now", 4, 3, true},          {"prefix of a longer word", "tehran", 0, 3, false},
      {"suffix of a longer word", "bateh", 2, 3, false},  {"empty span", "abc", 1, 0, false},
      {"punctuation neighbours", "(teh)", 1, 3, true},    {"inside ideographs", "我们开会吧", 3, 6, true},
      {"latin glued to ideograph", "ok我们", 0, 2, true}, {"digits continue a word", "teh2", 0, 3, false},
  };
  for (const Row& row : rows) EXPECT_EQ(word_boundary_at(row.text, row.start, row.length), row.whole) << row.name;
}

TEST(CharsMatch, Table) {
  struct Row {
    const char* name;
    // The order matters: dotless ı in the text matches a pattern I, but not a pattern i.
    char32_t text, pattern;
    bool match;
  };
  // ё and е stay different at this level; the searches that treat them as equal, such as
  // terms_spelled_in, need folding on top of this comparison.
  const Row rows[] = {
      {"equal", U'a', U'a', true},
      {"ascii case", U'A', U'a', true},
      {"text dotted capital, pattern i", U'\u0130', U'i', true},
      {"pattern dotted capital, text i", U'i', U'\u0130', true},
      {"both dotted capitals", U'\u0130', U'\u0130', true},
      {"text dotless, pattern I", U'\u0131', U'I', true},
      {"text I, pattern dotless", U'I', U'\u0131', true},
      {"text dotless, pattern i", U'\u0131', U'i', false},
      {"cyrillic case", U'Ж', U'ж', true},
      {"yo is not ye here", U'ё', U'е', false},
      {"different letters", U'a', U'b', false},
      {"kelvin sign lowers to k", U'\u212a', U'k', true},
      {"cyrillic against latin look-alike", U'а', U'a', false},
  };
  for (const Row& row : rows) EXPECT_EQ(chars_match(row.text, row.pattern), row.match) << row.name;
}

TEST(ApplyReplacements, Table) {
  struct Row {
    const char* name;
    std::vector<ReplacementPair> pairs;
    std::string_view text, result;
    std::size_t changes;
  };
  // The casing of the matched span is carried to the target. "Teh" capitalises the first letter
  // and "TEH" the whole target, but a target with its own capital resists the all-capitals rule,
  // so "IOS" gives "iOS". A single leading capital still raises its first letter, so "Ios" gives
  // "IOS". A ı anywhere in the text makes the capital of i a dotted İ, also in a word that has no
  // ı itself.
  const Row rows[] = {
      {"lower case kept", {{"teh", "the"}}, "teh cat", "the cat", 1},
      {"capital carries over", {{"teh", "the"}}, "Teh cat", "The cat", 1},
      {"all capitals carry over", {{"teh", "the"}}, "TEH CAT", "THE CAT", 1},
      {"no word boundary", {{"teh", "the"}}, "tehran", "tehran", 0},
      {"target with a capital stays as written", {{"ios", "iOS"}}, "my IOS phone", "my iOS phone", 1},
      {"first capital upper-cases the target's first letter", {{"ios", "iOS"}}, "Ios", "IOS", 1},
      {"turkic text capitalises to dotted I", {{"istanbul", "istanbul"}, {"x", "y"}}, "Istanbul ı", "İstanbul ı", 1},
      {"chinese inside a run without spaces", {{"开会", "会议"}}, "我们明天开会吧", "我们明天会议吧", 1},
      {"replacing a word by itself is not counted", {{"hello", "hello"}}, "hello world", "hello world", 0},
      {"every occurrence", {{"gonna", "going to"}}, "gonna x gonna", "going to x going to", 2},
      {"empty source changes nothing", {{"", "x"}}, "abc", "abc", 0},
      {"pairs apply in order over the result", {{"a b", "c"}, {"c", "d"}}, "a b", "d", 2},
      {"leading punctuation skipped for the casing", {{"'teh", "the"}}, "x 'Teh", "x The", 1},
      {"span without letters takes the target unchanged", {{"42", "forty-two"}}, "42", "forty-two", 1},
      {"dotless text matches a capital I pattern", {{"Irmak", "river"}}, "ırmak", "river", 1},
      {"ideograph source with no casing", {{"会议", "meeting"}}, "会议", "meeting", 1},
  };
  for (const Row& row : rows) {
    // Pairs run one after another over the text so far, so order is part of the input: "a b"
    // becomes "c" by the first pair and "d" by the second, which makes two changes.
    const PassResult r = apply_replacements(row.pairs, row.text);
    EXPECT_EQ(r.text, row.result) << row.name;
    EXPECT_EQ(r.changes, row.changes) << row.name;
  }
}

TEST(TermsUsedIn, Table) {
  struct Row {
    const char* name;
    std::vector<Term> terms;
    std::string_view text;
    std::vector<TermUse> uses;
  };
  // A search resumes inside the previous hit, so "aa aa" is found at bytes 0 and 3 of "aa aa aa".
  // A term listed twice is reported once, and one with no hits is left out instead of reported as
  // 0.
  const Row rows[] = {
      {"counted case-insensitively", {{"Kubernetes", {}}}, "kubernetes and KUBERNETES", {{"Kubernetes", 2}}},
      {"same term twice counts once", {{"Rust", {}}, {"Rust", {}}}, "rust", {{"Rust", 1}}},
      {"blank term never counted", {{"  ", {}}}, "  ", {}},
      {"not at a word boundary", {{"go", {}}}, "going", {}},
      {"overlapping matches each count", {{"aa aa", {}}}, "aa aa aa", {{"aa aa", 2}}},
      {"empty text", {{"x", {}}}, "", {}},
      {"unused term left out", {{"a", {}}, {"b", {}}}, "b", {{"b", 1}}},
  };
  for (const Row& row : rows) EXPECT_EQ(terms_used_in(row.terms, row.text), row.uses) << row.name;
}

TEST(SafeReplacements, Table) {
  struct Row {
    const char* name;
    std::vector<ReplacementPair> pairs;
    std::vector<ReplacementPair> safe;
  };
  // A pair is dropped when its target contains, as a whole word, a source from the list, its own
  // included. Otherwise a second run would change the text again: "js" would grow to "js library"
  // and then to "js library library".
  const Row rows[] = {
      {"plain pair is safe", {{"teh", "the"}}, {{"teh", "the"}}},
      {"target holds its own source", {{"js", "js library"}}, {}},
      {"target holds another pair's source", {{"a1", "b2 x"}, {"x", "y"}}, {{"x", "y"}}},
      {"source only inside a longer word", {{"js", "jsx"}}, {{"js", "jsx"}}},
      {"empty target is safe", {{"um", ""}}, {{"um", ""}}},
  };
  for (const Row& row : rows) EXPECT_EQ(safe_replacements(row.pairs), row.safe) << row.name;
}

TEST(TermsSpelledIn, Table) {
  struct Row {
    const char* name;
    std::vector<Term> terms;
    std::string_view text;
    std::vector<std::string> spelled;
  };
  // Case must match exactly here, while ё and е are equal. A hit inside a longer word does not end
  // the search: in "Jiras Jira" the first one fails the boundary test and the second one counts.
  const Row rows[] = {
      {"exact capitalisation", {{"GitHub", {}}}, "push to GitHub now", {"GitHub"}},
      {"other capitalisation is not spelled", {{"GitHub", {}}}, "push to github", {}},
      {"two characters never", {{"Go", {}}}, "Go", {}},
      {"lower-case term never", {{"rust", {}}}, "rust", {}},
      {"trimmed term yielded", {{" Jira ", {}}}, "open Jira", {"Jira"}},
      {"not at a word boundary", {{"Jira", {}}}, "Jiras", {}},
      {"yo folded on both sides", {{"Королёв", {}}}, "улица Королев", {"Королёв"}},
      {"first whole-word occurrence counts", {{"Jira", {}}}, "Jiras Jira", {"Jira"}},
  };
  for (const Row& row : rows) EXPECT_EQ(terms_spelled_in(row.terms, row.text), row.spelled) << row.name;
}

// Despite the name, the call changes no text: it returns the terms found in the spoken text. Case
// is ignored and no word boundary is asked for, so "githubber" counts.
TEST(ReplaceInModelOutput, Table) {
  struct Row {
    const char* name;
    std::vector<Term> terms;
    std::string_view spoken;
    std::vector<std::string> used;
  };
  const Row rows[] = {
      {"spoken in lower case", {{"GitHub", {}}}, "push it to github", {"GitHub"}},
      {"inside a longer word still counts", {{"GitHub", {}}}, "githubber", {"GitHub"}},
      {"two characters never", {{"Go", {}}}, "go go", {}},
      {"lower-case term never", {{"rust", {}}}, "rust", {}},
      {"not spoken", {{"GitHub", {}}}, "push it", {}},
      {"yo folded", {{"Королёв", {}}}, "улица королев", {"Королёв"}},
      {"settings order kept", {{"Jira", {}}, {"GitHub", {}}}, "github and jira", {"Jira", "GitHub"}},
  };
  for (const Row& row : rows) EXPECT_EQ(replace_in_model_output(row.terms, row.spoken), row.used) << row.name;
}

TEST(RespellTerms, Table) {
  struct Row {
    const char* name;
    std::string_view text;
    std::vector<std::string> terms;
    std::string_view out;
  };
  // The longer term wins even when listed second. A match may differ in byte length from the term,
  // as İ takes two bytes and i takes one.
  const Row rows[] = {
      {"case fixed", "push it to Github", {"GitHub"}, "push it to GitHub"},
      {"every occurrence", "github and GITHUB", {"GitHub"}, "GitHub and GitHub"},
      {"not a whole word", "a GitHubber", {"GitHub"}, "a GitHubber"},
      {"yo as ye", "улица Королев", {"Королёв"}, "улица Королёв"},
      {"dotted capital I as i", "\u0130os app", {"iOS"}, "iOS app"},
      {"longest first", "github actions", {"GitHub", "GitHub Actions"}, "GitHub Actions"},
      {"no terms", "anything", {}, "anything"},
  };
  for (const Row& row : rows) EXPECT_EQ(respell_terms(row.text, row.terms), row.out) << row.name;
}

TEST(SortLongestFirst, StableByCharacters) {
  // "абвгд" has five characters but ten bytes, so a sort by bytes would put it before "abcdef".
  // "abc" and "xyz" tie and must keep their order.
  std::vector<std::string> texts{"abc", "абвгд", "abcdef", "xyz"};
  sort_longest_first(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"abcdef", "абвгд", "abc", "xyz"}));
}

}  // namespace
