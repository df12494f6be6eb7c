/*
 * Checks how a sentence that enumerates things is rewritten as a bulleted list. split_spoken_items
 * cuts the enumeration into pieces, has_or_word looks for a choice between alternatives, and
 * join_spoken_lists makes the whole decision and lays out the result. Most rows of the last table
 * are refusals, where the text must come back exactly as it went in. A closing test runs the pass
 * over its own output.
 */
#include "dictionary/formatting/lists.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorbellix::dictionary::formatting;
using Lang = std::optional<std::string_view>;

TEST(SplitSpokenItems, Table) {
  struct Row {
    const char* name;
    std::string_view text;
    std::vector<std::string_view> items;
  };
  // Commas and semicolons separate first, then a conjunction splits the final piece. The order of
  // the conjunction list beats position in the text: "b y c and d" is cut at "and", although "y"
  // comes earlier. The full-width comma does not separate, so "苹果，香蕉" stays one item.
  const Row rows[] = {
      {"commas and a final and", "milk, eggs, bread and butter", {"milk", "eggs", "bread", "butter"}},
      {"semicolons", "a; b ;c", {"a", "b", "c"}},
      {"leading conjunction dropped", "milk, eggs, and bread", {"milk", "eggs", "bread"}},
      {"russian conjunction", "хлеб, молоко и сыр", {"хлеб", "молоко", "сыр"}},
      {"chinese conjunction without spaces", "苹果，香蕉, 牛奶和面包", {"苹果，香蕉", "牛奶", "面包"}},
      {"first conjunction of the order wins", "a, b y c and d", {"a", "b y c", "d"}},
      {"empty pieces dropped", ", ,a,,", {"a"}},
      {"lone conjunction piece", "a, b, and", {"a", "b"}},
  };
  for (const Row& row : rows) EXPECT_EQ(split_spoken_items(row.text), row.items) << row.name;
}

TEST(HasOrWord, Table) {
  struct Row {
    const char* name;
    std::string_view text;
    Lang language;
    bool or_word;
  };
  // These texts resemble the words ahead of an enumeration rather than its items; an or-word there
  // also speaks against a list, as the "Either buy" row of the next table shows.
  const Row rows[] = {
      {"either", "either buy", "en", true},
      {"russian ли", "купить ли", "ru", true},
      {"german oder", "kaufen oder", "de", true},
      {"plain words", "we need to buy", "en", false},
  };
  for (const Row& row : rows) EXPECT_EQ(has_or_word(row.text, row.language), row.or_word) << row.name;
}

TEST(JoinSpokenLists, Table) {
  struct Row {
    const char* name;
    std::string_view text;
    Lang language;
    std::string_view result;
  };
  // An accepted sentence keeps its lead-in, gains a colon, loses its final full stop and pushes
  // any following text to a new line. A linking verb is dropped, so "The ingredients are" becomes
  // "The ingredients:", while a particle stays with its verb, as in "Pick up:". "Buy milk and
  // eggs, bread." has just two comma pieces and is refused, as is an item of five words such as "a
  // big loaf of bread". The "Invite" row expects its input back unchanged; the guests row is the
  // one that shows names keeping their capitals inside a list.
  const Row rows[] = {
      {"gathering verb with a final full stop", "We need to buy milk, eggs, bread and butter. Then go home.", "en",
       "We need to buy:\n- milk\n- eggs\n- bread\n- butter\nThen go home."},
      {"list word with a linking verb", "The ingredients are flour, sugar and eggs.", "en",
       "The ingredients:\n- flour\n- sugar\n- eggs"},
      {"two items stay a sentence", "Buy milk and eggs, bread.", "en", "Buy milk and eggs, bread."},
      {"five-word item refuses", "Buy milk, eggs, a big loaf of bread.", "en", "Buy milk, eggs, a big loaf of bread."},
      {"item starting with but refuses", "Buy milk, but eggs, bread.", "en", "Buy milk, but eggs, bread."},
      {"first item starting with for refuses", "Buy for me, eggs, bread.", "en", "Buy for me, eggs, bread."},
      {"middle item with a conjunction refuses", "Buy milk, eggs and ham, bread, cheese.", "en",
       "Buy milk, eggs and ham, bread, cheese."},
      {"spanish o blocks", "Compra leche, huevos, o pan.", "es", "Compra leche, huevos, o pan."},
      {"no language o blocks", "Compra leche, huevos, o pan.", std::nullopt, "Compra leche, huevos, o pan."},
      {"portuguese o allowed", "Compre leite, ovos, o pão.", "pt", "Compre:\n- leite\n- ovos\n- o pão"},
      {"choice among the items", "Buy milk, eggs, bread or cheese.", "en", "Buy milk, eggs, bread or cheese."},
      {"or-word before the items", "Either buy milk, eggs, bread.", "en", "Either buy milk, eggs, bread."},
      {"lead-in names a list", "Shopping list: milk, eggs, bread", "en", "Shopping list:\n- milk\n- eggs\n- bread"},
      {"colon without a list word", "Note: milk, eggs, bread", "en", "Note: milk, eggs, bread"},
      {"sentence with a colon is left to the first pass", "Buy this: milk, eggs, bread.", "en",
       "Buy this: milk, eggs, bread."},
      {"colon list followed by text", "Agenda: budget, hiring, travel. Questions later.", "en",
       "Agenda:\n- budget\n- hiring\n- travel\nQuestions later."},
      {"verb particle consumed", "Pick up milk, eggs, bread.", "en", "Pick up:\n- milk\n- eggs\n- bread"},
      {"object pronoun refuses noun items", "Bring it, eggs, bread.", "en", "Bring it, eggs, bread."},
      {"trailing preposition refuses", "Buy milk, eggs, stuff for.", "en", "Buy milk, eggs, stuff for."},
      {"russian list", "Надо купить хлеб, молоко и сыр.", "ru", "Надо купить:\n- хлеб\n- молоко\n- сыр"},
      {"russian ли refuses", "Купить хлеб, молоко ли, сыр.", "ru", "Купить хлеб, молоко ли, сыр."},
      {"no colon and no comma", "Just a sentence.", "en", "Just a sentence."},
      {"items keep their case", "Invite Anna, Boris and Clara.", "en", "Invite Anna, Boris and Clara."},
      {"guests list word", "The guests are Anna, Boris and Clara.", "en", "The guests:\n- Anna\n- Boris\n- Clara"},
  };
  for (const Row& row : rows) EXPECT_EQ(join_spoken_lists(row.text, row.language), row.result) << row.name;
}

// Running the pass on text it has already laid out must change nothing, or repeated formatting
// would keep adding colons and bullets. The three texts enter by different routes: a gathering
// verb, a lead-in with a colon and a linking verb.
TEST(JoinSpokenLists, ListedTextIsAFixedPoint) {
  const std::string_view texts[] = {
      "We need to buy milk, eggs, bread and butter. Then go home.",
      "Shopping list: milk, eggs, bread",
      "The ingredients are flour, sugar and eggs.",
  };
  for (std::string_view text : texts) {
    const std::string once = join_spoken_lists(text, "en");
    EXPECT_EQ(join_spoken_lists(once, "en"), once) << text;
  }
}

}  // namespace
