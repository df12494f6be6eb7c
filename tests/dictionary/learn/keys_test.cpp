/*
 * Checks the measures that let spellings from different scripts be compared. One turns a text into
 * a lower-case Latin key, one keeps only its consonants, and one scales an edit distance to 0..1.
 * Rows run independently, and the row name is printed on failure.
 */
#include "dictionary/learn/keys.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorbellix::dictionary::learn;

TEST(TranslitKey, Table) {
  struct Row {
    const char* name;
    std::string_view text, key;
  };
  // Latin c becomes k wherever it stands, so "chay" gives "khay" and does not meet the "chay" made
  // from the Cyrillic word. Spaces are dropped along with punctuation.
  const Row rows[] = {
      {"cyrillic and latin agree", "квартира", "kvartira"},
      {"latin stays", "kvartira", "kvartira"},
      {"c and q become k", "JavaScript Qt", "javaskriptkt"},
      {"w and x", "wax", "vaks"},
      {"cyrillic ch", "чай", "chay"},
      {"latin ch reads kh", "chay", "khay"},
      {"soft and hard signs dropped", "объявь", "obyav"},
      {"ukrainian letters", "їжак ґанок", "yizhakganok"},
      {"yo folds to e", "ёлка", "elka"},
      {"punctuation dropped", "a-b, c!", "abk"},
      {"other scripts stay", "日本x", "日本ks"},
      {"only punctuation is empty", "?!", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(translit_key(row.text), row.key) << row.name;
}

TEST(ConsonantSkeleton, Table) {
  struct Row {
    const char* name;
    std::string_view text, skeleton;
  };
  // Equal consonants merge once the vowels between them are gone: "bob" becomes "bb", then "b".
  // Here y counts as a vowel.
  const Row rows[] = {
      {"kubernetes", "kubernetes", "kbrnts"},  {"bob collapses across the vowel", "bob", "b"},
      {"double letters", "jenkins", "jnkns"},  {"vowels only", "aeiouy", ""},
      {"javascript", "javaskript", "jvskrpt"},
  };
  for (const Row& row : rows) EXPECT_EQ(consonant_skeleton(row.text), row.skeleton) << row.name;
}

TEST(EditDistanceRatio, Table) {
  struct Row {
    const char* name;
    std::string_view x, y;
    double ratio;
  };
  // The distance is divided by the length of the longer text: one insertion over the four
  // characters of "жуки" is 0.25. Two empty texts give 0.0, not 0/0.
  const Row rows[] = {
      {"both empty", "", "", 0.0},
      {"equal", "abc", "abc", 0.0},
      {"nothing matches", "abc", "xyz", 1.0},
      {"one substitution of four", "abcd", "abxd", 0.25},
      {"counted in characters", "жук", "жуки", 0.25},
      {"one side empty", "", "ab", 1.0},
  };
  for (const Row& row : rows) EXPECT_DOUBLE_EQ(edit_distance_ratio(row.x, row.y), row.ratio) << row.name;
}

}  // namespace
