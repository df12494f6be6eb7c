// Word alignment between an inserted text and the user's edit of it.
#include "dictionary/learn/align.hpp"

#include <gtest/gtest.h>

namespace vorbellix::dictionary::learn {
namespace {

using K = AlignKind;

TEST(AlignWords, Table) {
  struct Row {
    const char* name;
    std::string a, b;
    std::optional<std::vector<AlignOp>> steps;
  };
  // A step holds its kind, the word index in the old text and the index in the new one; the index
  // of a side that takes no part is 0, as in {Delete, 2, 0} for "soon". Identical words give no
  // step at all, while Same marks words that differ just in outer punctuation. An empty side
  // yields nullopt, which is distinct from an empty list of steps.
  const Row rows[] = {
      {"one word exchanged", "we meet on tuesday", "we meet on Thursday", std::vector<AlignOp>{{K::Replace, 3, 3}}},
      {"a word removed", "see you soon then", "see you then", std::vector<AlignOp>{{K::Delete, 2, 0}}},
      {"a word added", "see you", "see you soon", std::vector<AlignOp>{{K::Insert, 0, 2}}},
      {"case only", "hello anna", "hello Anna", std::vector<AlignOp>{{K::Recase, 1, 1}}},
      {"punctuation around the core is the same word", "well done", "well done!", std::vector<AlignOp>{{K::Same, 1, 1}}},
      {"an empty side aligns nothing", "", "x", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(align_words(split_words(r.a), split_words(r.b)), r.steps) << r.name;
}

TEST(AlignWords, RewritesCountAsChangedWords) {
  const auto steps = align_words(split_words("a b c d"), split_words("w x y z"));
  ASSERT_TRUE(steps);
  std::size_t changed = 0;
  // Counts words of the old text that were lost, whichever way the aligner splits them between
  // Replace and Delete.
  for (const auto& s : *steps) changed += s.kind == K::Replace || s.kind == K::Delete;
  EXPECT_EQ(changed, 4u);
  // The numeric values are pinned, so reordering the enumerators breaks this test.
  EXPECT_EQ(static_cast<int>(K::Replace), 2);
  EXPECT_EQ(static_cast<int>(K::Delete), 3);
}

TEST(SplitWordsAndCore, Table) {
  EXPECT_EQ(split_words(" a\u00A0b  c\n"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(core_of("«Привет!»"), "Привет");
  EXPECT_EQ(core_of("..."), "");
  EXPECT_GT(similarity("tuesday", "thursday"), 0.5);
  EXPECT_EQ(similarity("", "x"), 0.0);
}

}  // namespace
}  // namespace vorbellix::dictionary::learn
