/*
 * Checks how text is rebuilt from tokens after some have been marked as dropped, including the
 * repair of spaces and commas next to the gap. The table goes through the tokenizer with a helper
 * that clears the kept flag, while the last test builds tokens by hand to leave out the space
 * tokens.
 */
#include "dictionary/internal/disfluency/render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vorbellix::dictionary::disfluency;

// Tokenizes `text` and drops the tokens whose text equals one of `drop` (every occurrence).
std::string render_dropping(std::string_view text, std::vector<std::string_view> drop) {
  std::vector<Token> tokens = tokenize(text);
  for (Token& t : tokens) {
    for (std::string_view d : drop) {
      // The token is only marked and stays in the vector, so the renderer can still see where the
      // gap is. The comparison is exact, which is why the all caps row has to list "UM".
      if (t.text == d) t.kept = false;
    }
  }
  return render_tokens(tokens);
}

// With nothing dropped even odd spacing such as "a ,, b  ,c" is returned as it was. Around a gap,
// two commas shrink to one ("yes, um, we" gives "yes, we"), and a comma goes entirely at the start
// or end of the text, after a sentence stop or line break, or before closing punctuation.
TEST(RenderTokens, Table) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string_view> drop;
    std::string want;
  } rows[] = {
      {"nothing dropped is byte for byte", "a ,, b  ,c", {}, "a ,, b  ,c"},
      {"one comma left between", "yes, um, we", {"um"}, "yes, we"},
      {"first word dropped", "um we go", {"um"}, "we go"},
      {"kept spaces between Chinese words stay", "我们 嗯 走", {"嗯"}, "我们 走"},
      {"kept space between Chinese and Latin", "我们 OK um", {"um"}, "我们 OK"},
      {"dash loses its space before", "word um — word", {"um"}, "word— word"},
      {"comma at the start", "um, we go", {"um"}, "we go"},
      {"comma after a full stop", "Done. um, next", {"um"}, "Done. next"},
      {"comma after a line break", "Done\num, next", {"um"}, "Done\nnext"},
      {"comma after ideographic stop", "好。嗯，走", {"嗯"}, "好。走"},
      {"trailing comma", "a, um", {"um"}, "a"},
      {"trailing doubled commas", "a ,, um", {"um"}, "a"},
      {"line breaks survive", "a um\nb", {"um"}, "a\nb"},
      {"Arabic comma before question mark", "ماذا، um؟", {"um"}, "ماذا؟"},
      {"full-width comma before stop", "好，um。", {"um"}, "好。"},
      {"opening bracket spaced like a word", "say um (this)", {"um"}, "say (this)"},
      {"question mark after dropped word", "really um?", {"um"}, "really?"},
      {"all caps kept", "YES UM, WE", {"UM"}, "YES, WE"},
  };
  for (const auto& r : rows) EXPECT_EQ(render_dropping(r.text, r.drop), r.want) << r.name;
}

// No space tokens exist here, so the renderer has to choose the separator itself: nothing between
// Chinese words, one space between Latin ones. In the table above, "我们 嗯 走" keeps a space because
// it was in the text.
TEST(RenderTokens, DroppedWordBetweenChineseLeavesNoSpace) {
  const std::vector<Token> tokens = {
      {"我们", TokenKind::Word, true}, {"嗯", TokenKind::Word, false}, {"走", TokenKind::Word, true}};
  EXPECT_EQ(render_tokens(tokens), "我们走");
  const std::vector<Token> latin = {
      {"we", TokenKind::Word, true}, {"um", TokenKind::Word, false}, {"go", TokenKind::Word, true}};
  EXPECT_EQ(render_tokens(latin), "we go");
}

}  // namespace
