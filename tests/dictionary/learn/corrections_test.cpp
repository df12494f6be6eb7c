// Corrections learned from the user's edit of an inserted text.
#include "dictionary/learn/corrections.hpp"

#include <gtest/gtest.h>

namespace vorbellix::dictionary::learn {
namespace {

using List = std::vector<Correction>;

TEST(LearnCorrections, Table) {
  struct Row {
    const char* name;
    const char* pasted;
    const char* edited;
    List learned;
  };
  // A correction is strong when the new form looks like a name or changes script, and weak for a
  // plain respelling. Limits apply to the whole edit: "send it over now" has three of four words
  // changed and teaches nothing. The alpha to delta row changes 4 of 12 words, a far smaller
  // share, so there it is the four-word phrase that is refused, while three words pass. Five good
  // corrections at once also give an empty list, and so does one Chinese or Thai character, even
  // in a word the user never touched.
  const Row rows[] = {
      {"a misheard product name", "please deploy it on kubernetis today", "please deploy it on Kubernetes today",
       {{"kubernetis", "Kubernetes", true}}},
      {"a plain misspelling is weak", "the recieve button works", "the receive button works",
       {{"recieve", "receive", false}}},
      {"an ending changed", "open the file now", "open the files now", {}},
      {"a Russian ending changed", "я вижу кот там", "я вижу кота там", {}},
      {"two words joined into a name", "buy the new i phone today", "buy the new iPhone today",
       {{"i phone", "iPhone", true}}},
      {"a capital after a full stop", "it works. thanks a lot", "it works. Thanks a lot", {}},
      {"a name capitalised mid-sentence", "i met john yesterday", "i met John yesterday", {{"john", "John", true}}},
      {"three of four words changed is a rewrite", "send it over now", "mail them back now", {}},
      {"four words on one side", "we will see alpha beta gamma delta there soon enough my friend",
       "we will see alfa betta gama deltta there soon enough my friend", {}},
      {"three words on one side", "we will see alpha beta gamma there soon enough my friend",
       "we will see alfa betta gama there soon enough my friend", {{"alpha beta gamma", "alfa betta gama", false}}},
      {"a comma added", "yes I think so", "yes, I think so", {}},
      {"a Chinese character turns learning off", "deploy kubernetis 今天", "deploy Kubernetes 今天", {}},
      {"a Thai character turns learning off", "kubernetis ไทย", "Kubernetes ไทย", {}},
      {"five corrections are too many",
       "one kubernetis two dokker three grafanna four jenkens five terrafrom six seven eight nine ten eleven",
       "one Kubernetes two Docker three Grafana four Jenkins five Terraform six seven eight nine ten eleven", {}},
      {"a new word in another script", "we use postgres here", "we use постгрес here",
       {{"postgres", "постгрес", true}}},
      {"unrelated words are not similar", "the cat sat on the mat", "the dog sat on the mat", {}},
      {"nothing changed", "all the same", "all the same", {}},
      {"an empty edit", "something", "", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(learn_corrections(r.pasted, r.edited), r.learned) << r.name;
}

TEST(WordTools, Table) {
  EXPECT_EQ(alnum_only("i-Phone 15!"), "iPhone15");
  EXPECT_TRUE(comparable_lengths("kubernetis", "Kubernetes"));
  EXPECT_FALSE(comparable_lengths("ab", "abcdefgh"));
  // Length is judged on letters and digits, so "..." counts as empty and compares with nothing.
  EXPECT_FALSE(comparable_lengths("...", "abc"));

  struct Start {
    const char* text;
    std::size_t index;
    bool starts;
  };
  // The index names the word being asked about, and the answer depends on the word before it.
  // Closing quotes and brackets are skipped to reach the mark, as in "this.)", but a lone
  // quotation mark ends no sentence. A colon and an ellipsis count; a comma does not.
  const Start starts[] = {{"hello there", 0, true}, {"done. next", 1, true},     {"really?\" yes", 1, true},
                          {"note: this", 1, true},  {"well, then", 1, false},    {"\" next", 1, false},
                          {"wait… go", 1, true},    {"(see this.) then", 2, true}};
  for (const auto& s : starts) EXPECT_EQ(is_sentence_start(split_words(s.text), s.index), s.starts) << s.text;

  struct Name {
    const char* text;
    bool at_start;
    bool name_like;
  };
  // At a sentence start one leading capital proves nothing, so "John" needs to stand elsewhere.
  // Capitals further in, as in "iPhone", "NASA" or "said John", and a digit, as in "gpt4", count
  // in either position.
  const Name names[] = {{"John", false, true},   {"John", true, false},  {"said John", true, true},
                        {"iPhone", true, true},  {"NASA", true, true},   {"A", false, true},
                        {"A", true, false},      {"gpt4", true, true},   {"hello", false, false},
                        {"...", false, false},   {"Él", false, true},    {"ÉL", true, true}};
  for (const auto& n : names) EXPECT_EQ(is_name_like(n.text, n.at_start), n.name_like) << n.text << n.at_start;

  EXPECT_EQ(scripts_of("abc"), kLatin);
  // Scripts are bit flags joined with "|"; digits, spaces and punctuation set no bit, so a text
  // made of them gives 0.
  EXPECT_EQ(scripts_of("abc где 12"), kLatin | kCyrillic);
  EXPECT_EQ(scripts_of("αβ ü"), kOtherScript | kLatin);
  EXPECT_EQ(scripts_of("12 !"), 0);
  const auto words = split_words("(one two) three,");
  // The phrase is built from word indices, and outer punctuation is stripped: "(one" and "two)"
  // give "one two".
  EXPECT_EQ(phrase_of(words, {0, 1}), "one two");
  EXPECT_EQ(phrase_of(words, {2}), "three");
}

TEST(DeriveCorrection, RefusesWhatTheLimitsRuleOut) {
  const auto a = split_words("ship the kubernetis build 1234");
  const auto b = split_words("ship the Kubernetes build !!!");
  // Index 4 pairs "1234" with "!!!", which leaves no text worth storing as a replacement.
  EXPECT_FALSE(derive_correction(a, b, {{AlignKind::Replace, 4, 4}})) << "the new side has no letter";
  EXPECT_FALSE(derive_correction(a, b, {{AlignKind::Insert, 0, 2}})) << "nothing on the old side";
  const auto got = derive_correction(a, b, {{AlignKind::Replace, 2, 2}});
  // Stops the test here if nothing was derived, because the next lines dereference the result.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->correction, (Correction{"kubernetis", "Kubernetes", true}));
  EXPECT_DOUBLE_EQ(got->score, 1.0);
  const auto mixed = split_words("x kubernetis");
  const auto mixed_to = split_words("x kubernetеs");  // a Cyrillic е inside a Latin word
  // One Cyrillic letter inside a Latin word is refused, whereas a word written wholly in another
  // script is learned, as with "постгрес" above.
  EXPECT_FALSE(derive_correction(mixed, mixed_to, {{AlignKind::Replace, 1, 1}}));
}

TEST(StoredCorrections, RoundTripAndRefusals) {
  const List list{{"kubernetis", "Kubernetes", true}, {"a \"b\"", "c", false}};
  const std::string text = corrections_json(list);
  // Fixes the stored form byte for byte: key order, no spaces, and quotation marks inside a phrase
  // escaped. Reading it back must give an equal list.
  EXPECT_EQ(text, R"([{"from":"kubernetis","to":"Kubernetes","strong":true},{"from":"a \"b\"","to":"c","strong":false}])");
  EXPECT_EQ(parse_corrections(text), list);
  EXPECT_EQ(corrections_json({}), "[]");

  struct Row {
    const char* name;
    const char* text;
    std::optional<List> parsed;
  };
  // Reading tolerates a missing "strong", taken as false, as well as unknown keys and any key
  // order. A missing "to" or a value of the wrong type gives nullopt instead of an empty list, so
  // a caller can tell unreadable data from having no corrections.
  const Row rows[] = {
      {"strong absent", R"([{"from":"a","to":"b"}])", List{{"a", "b", false}}},
      {"other keys ignored", R"([{"to":"b","from":"a","seen":3,"strong":true}])", List{{"a", "b", true}}},
      {"missing to", R"([{"from":"a"}])", std::nullopt},
      {"not an array", R"({"from":"a","to":"b"})", std::nullopt},
      {"not JSON", "[{", std::nullopt},
      {"a number for from", R"([{"from":1,"to":"b"}])", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(parse_corrections(r.text), r.parsed) << r.name;
}

}  // namespace
}  // namespace vorbellix::dictionary::learn
