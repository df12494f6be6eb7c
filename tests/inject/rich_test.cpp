// The pasteboard writer's line classes and HTML flavour, and the delivery notices.
#include "inject/rich.hpp"

#include <gtest/gtest.h>

#include "inject/notices.hpp"

namespace vorbellix::inject {
namespace {

using rich::Line;
using rich::LineKind;

// Follows text on its way to the pasteboard: split into line classes, turned into HTML when it
// holds a list, then written as one item that carries both flavours. Expected results sit in
// tables of input and output, and an in-memory pasteboard takes the writes. The last test checks
// the wording of the engine fallback notice.
TEST(ClassifyLines, Table) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<Line> lines;
  };
  // List lines lose their marker while plain lines keep their text, so "1234. x" stays whole. In
  // the last row the spaces around "- a" are trimmed away, and a line of three spaces counts as
  // Blank with empty text.
  const Row rows[] = {
      {"bullets of three markers", "- milk\n* eggs\n\u2022 tea",
       {{LineKind::Bullet, "milk"}, {LineKind::Bullet, "eggs"}, {LineKind::Bullet, "tea"}}},
      {"numbers with stop or parenthesis, carriage returns", "1. one\r\n2) two",
       {{LineKind::Numbered, "one"}, {LineKind::Numbered, "two"}}},
      {"four digits are plain", "1234. x", {{LineKind::Plain, "1234. x"}}},
      {"a bullet needs its space", "\u2022x", {{LineKind::Plain, "\u2022x"}}},
      {"indented bullet, blank line", "  - a \n   \nend", {{LineKind::Bullet, "a"}, {LineKind::Blank, ""}, {LineKind::Plain, "end"}}},
  };
  for (const Row& r : rows) EXPECT_EQ(rich::classify_lines(r.text), r.lines) << r.name;
}

TEST(HtmlFlavour, Table) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> body;  // inside the wrapper
  };
  // The minimum of two list lines counts across kinds: one bullet followed by one number gives two
  // lists of one item each. A blank line after a list adds no break, while the one after "Intro"
  // leads to two.
  const Row rows[] = {
      {"two bullets make a list", "- milk\n- eggs", "<ul><li>milk</li><li>eggs</li></ul>"},
      {"one bullet is plain text only", "- milk", std::nullopt},
      {"ordered list, then paragraphs", "1. one\n2) two\n\nNotes\nmore",
       "<ol><li>one</li><li>two</li></ol>Notes<br>more"},
      {"escaped items", "- a < b\n- c & d", "<ul><li>a &lt; b</li><li>c &amp; d</li></ul>"},
      {"a list switch closes the first", "- a\n1. b", "<ul><li>a</li></ul><ol><li>b</li></ol>"},
      {"paragraph, blank, list", "Intro\n\n- a\n- b", "Intro<br><br><ul><li>a</li><li>b</li></ul>"},
  };
  for (const Row& r : rows) {
    const auto html = rich::html_flavour(r.text);
    if (!r.body) {
      EXPECT_FALSE(html) << r.name;
      continue;
    }
    EXPECT_EQ(html, "<meta charset=\"utf-8\"><div style=\"font: inherit;\">" + *r.body + "</div>") << r.name;
  }
  // Entities already inserted must not be escaped again, or the result would begin with
  // "&amp;lt;".
  EXPECT_EQ(rich::escape_html("<a & b>"), "&lt;a &amp; b&gt;");
}

TEST(WritePasteboard, PlainAlwaysAndHtmlForLists) {
  platform::headless::MemoryPasteboard board;
  ASSERT_TRUE(rich::write_pasteboard(board, "- x < y\n- z"));
  const auto items = board.items();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0].flavours.size(), 2u);
  // The plain flavour keeps the list markers and the bare "<"; escaping belongs to the HTML
  // flavour alone.
  EXPECT_EQ(items[0].flavours[0], (std::pair<std::string, std::string>{std::string(platform::kPlainTextType), "- x < y\n- z"}));
  EXPECT_EQ(items[0].flavours[1].first, platform::kHtmlType);

  board.set_fail_writes(true);
  const auto refused = rich::write_pasteboard(board, "text");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "clipboard error: NSPasteboard rejected the transcript");
}

TEST(Notices, Fallback) {
  EXPECT_EQ(fallback_notice({"Parakeet", "Whisper", EngineFallback::Reason::NotDownloaded}),
            "Using Whisper on this computer \u2014 Parakeet is not downloaded");
  EXPECT_EQ(fallback_notice({"Groq", "Whisper", EngineFallback::Reason::NoApiKey}),
            "Using Whisper on this computer \u2014 Groq has no API key");
  // With this reason the first half drops "on this computer", which the second half already says.
  EXPECT_EQ(fallback_notice({"Qwen", "Whisper", EngineFallback::Reason::NotOnThisMac}),
            "Using Whisper \u2014 Qwen is not available on this computer");
}

}  // namespace
}  // namespace vorbellix::inject
