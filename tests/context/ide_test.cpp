// Identifier and file-name recognition, and the spoken identifier and file-tag passes.
#include "context/ide.hpp"

#include <gtest/gtest.h>

namespace vorbellix::context::ide {
namespace {

using front_app::AppSurface;
using V = std::vector<std::string>;

// Pieces come out in lower case. A cut falls between a small letter or digit and a capital, and
// before the last capital of a run when a small letter follows it: in "XMLParser" the run is XMLP,
// so the cut is before P. A digit stays with the letters before it, which keeps "version2" and
// "utf8" whole. Underscores, hyphens and full stops separate pieces and leave no empty ones, as
// "__init__" shows.
TEST(SplitIdentifier, Table) {
  struct Row {
    const char* in;
    V pieces;
  };
  const Row rows[] = {
      {"getUserName", {"get", "user", "name"}}, {"XMLParser", {"xml", "parser"}}, {"version2Update", {"version2", "update"}},
      {"user_id", {"user", "id"}},             {"ABC", {"abc"}},                 {"utf8", {"utf8"}},
      {"iOS", {"i", "os"}},                    {"__init__", {"init"}},           {"a-b.c", {"a", "b", "c"}},
  };
  for (const Row& r : rows) EXPECT_EQ(split_identifier(r.in), r.pieces) << r.in;
}

TEST(ExtractIdentifiers, Table) {
  // "let" is left out because a plain word has no sign of being an identifier. userName qualifies
  // by its inner capital and user_name2 by its underscore.
  EXPECT_EQ(extract_identifiers("let userName = user_name2;"), (std::vector<std::string_view>{"userName", "user_name2"}));
  EXPECT_TRUE(extract_identifiers("user x 2fa").empty());
  // The capital B would otherwise make this a camel-case match, so only its length, 26 + 1 + 26 =
  // 53 bytes, keeps it out.
  EXPECT_TRUE(extract_identifiers(std::string(26, 'a') + "B" + std::string(26, 'c')).empty());  // over 50 bytes
  // Outer blanks are dropped but the call's parentheses are kept. The whole text must be one
  // identifier: a second word beside it gives nullopt.
  EXPECT_EQ(single_identifier(" getUserName() "), "getUserName()");
  EXPECT_EQ(single_identifier("a.b.c"), std::nullopt);
  EXPECT_EQ(single_identifier("get userName"), std::nullopt);
}

TEST(IsFileNameLike, Table) {
  struct Row {
    const char* name;
    std::string text;
    bool like;
  };
  // The length limit counts bytes of the whole text, extension included: 97 + 3 = 100 passes and
  // 98 + 3 = 101 does not. A dot alone proves nothing, so numbers, abbreviations and addresses are
  // listed as refusals.
  const Row rows[] = {
      {"plain", "main.ts", true},
      {"a path", "src/app/page.tsx", true},
      {"a dot file", ".env.local", true},
      {"capitals", "README.md", true},
      {"a number", "1.5", false},
      {"an abbreviation", "e.g.", false},
      {"etc.", "etc.", false},
      {"white space", "a b.txt", false},
      {"an address", "scheme://path/a.js", false},
      {"a hash", "a0123456789abcdef01234567.js", false},
      {"exactly 100 bytes", std::string(97, 'x') + ".ts", true},
      {"101 bytes", std::string(98, 'x') + ".ts", false},
      {"a random segment", "src/aBcDeFgHiJkLmNoPqRsTuVwXyZaBcDeFgHiJkLmN.ts", false},
      {"a long segment of words", "src/thisIsAVeryLongFileNameMadeOfRealWordsX.ts", true},
      {"a lone full stop", ".", false},
  };
  for (const Row& r : rows) EXPECT_EQ(is_file_name_like(r.text), r.like) << r.name;
}

// Spans hold lower-case text for matching, with start and end as byte offsets into the untouched
// input, so a match can be replaced in place. The end is one past the last byte: "Main" is 5 to 9,
// and the comma after "ts" belongs to no span.
TEST(WordSpans, BytesAndLowerCase) {
  const auto spans = word_spans("open Main dot ts, please");
  ASSERT_EQ(spans.size(), 5u);
  EXPECT_EQ(spans[1], (WordSpan{"main", 5, 9}));
  EXPECT_EQ(spans[4], (WordSpan{"please", 18, 24}));
  // Each of these letters takes two bytes in UTF-8, so two letters end at offset 4. Lower-casing
  // here goes beyond ASCII.
  EXPECT_EQ(word_spans("ÄÖ x")[0], (WordSpan{"äö", 0, 4}));
}

// A hyphen with blanks around it may stand between two words of one name, but a comma may not, and
// neither may an empty gap.
TEST(Gaps, Table) {
  EXPECT_TRUE(file_name_gap("."));
  EXPECT_TRUE(file_name_gap(" - "));
  EXPECT_FALSE(file_name_gap(""));
  EXPECT_FALSE(file_name_gap("    "));
  EXPECT_FALSE(file_name_gap(", "));
  EXPECT_TRUE(identifier_gap(" - "));
  EXPECT_FALSE(identifier_gap(""));
  EXPECT_FALSE(identifier_gap(", "));
}

// Builds the state an editor would report: files are the names that can be tagged or written out,
// names are the identifiers that spoken words can be joined into. Fields not set here keep their
// defaults.
EditorContext editor(std::string bundle, V files, V names, EditorFocus focus) {
  EditorContext c;
  c.bundle_id = std::move(bundle);
  c.files = std::move(files);
  c.names = std::move(names);
  c.focus = focus;
  return c;
}

// Each row runs one sentence through the passes and checks both the new text and the list of
// recorded tags. A context is always offered together with its own bundle id here; the mismatch
// has a test of its own below.
TEST(SpokenCodePasses, Table) {
  // With this bundle id the passes write "@" tags in the chat and the terminal. The rows with
  // another editor get the bare file name instead.
  constexpr const char* kCursor = "com.todesktop.230313mzl4w4u92";
  struct Row {
    const char* name;
    std::string text;
    std::optional<EditorContext> context;
    AppSurface surface;
    std::string out;
    // Stays empty when a name is written without "@", and also for the terminal, where the text
    // gets its tag but nothing is recorded.
    V tagged;
  };
  // In "can you check at main dot ts" the spoken "at" is taken up into the tag, giving "@main.ts".
  // A base name alone is enough only while one file has it: "main" with both main.ts and main.py
  // stays as spoken. Identifiers match by their pieces, so "get user name" meets getUserName,
  // while isEnabled and myId are kept out to leave ordinary speech alone.
  const Row rows[] = {
      {"a tagged mention in the chat", "can you check at main dot ts",
       editor(kCursor, {"main.ts"}, {}, EditorFocus::Chat), AppSurface::Code, "can you check @main.ts", {"main.ts"}},
      {"an ambiguous base name stays", "look at main", editor(kCursor, {"main.ts", "main.py"}, {}, EditorFocus::Chat),
       AppSurface::Code, "look at main", {}},
      {"a single base name is tagged", "look at main", editor(kCursor, {"main.ts"}, {}, EditorFocus::Chat),
       AppSurface::Code, "look @main.ts", {"main.ts"}},
      {"the terminal tags without recording", "cat at main dot ts",
       editor(kCursor, {"main.ts"}, {}, EditorFocus::Terminal), AppSurface::Code, "cat @main.ts", {}},
      {"another editor writes the name plainly", "open main dot ts",
       editor("com.microsoft.VSCode", {"main.ts"}, {}, EditorFocus::Editor), AppSurface::Code, "open main.ts", {}},
      {"an unvoiced full stop is not a file", "open main ts",
       editor("com.microsoft.VSCode", {"main.ts"}, {}, EditorFocus::Editor), AppSurface::Code, "open main ts", {}},
      {"a dot file in name mode", "edit dot env now", editor("com.microsoft.VSCode", {".env"}, {}, EditorFocus::Editor),
       AppSurface::Code, "edit .env now", {}},
      {"a dot file in tag mode", "edit dot env now", editor(kCursor, {".env"}, {}, EditorFocus::Chat), AppSurface::Code,
       "edit @.env now", {".env"}},
      {"an identifier from the code", "call get user name now",
       editor("com.microsoft.VSCode", {}, {"getUserName"}, EditorFocus::Editor), AppSurface::Code,
       "call getUserName now", {}},
      {"hyphens between the words", "call get-user-name now",
       editor("com.microsoft.VSCode", {}, {"getUserName"}, EditorFocus::Editor), AppSurface::Code,
       "call getUserName now", {}},
      {"a comma breaks the identifier", "call get, user name now",
       editor("com.microsoft.VSCode", {}, {"getUserName"}, EditorFocus::Editor), AppSurface::Code,
       "call get, user name now", {}},
      {"stop words keep a name out", "it is enabled", editor("com.microsoft.VSCode", {}, {"isEnabled"}, EditorFocus::Editor),
       AppSurface::Code, "it is enabled", {}},
      {"short pieces keep a name out", "my id here", editor("com.microsoft.VSCode", {}, {"myId"}, EditorFocus::Editor),
       AppSurface::Code, "my id here", {}},
      {"a dictionary term without an editor", "we use state here", std::nullopt, AppSurface::Code,
       "we useState here", {}},
      {"another surface changes nothing", "open main dot ts",
       editor("com.microsoft.VSCode", {"main.ts"}, {}, EditorFocus::Editor), AppSurface::Chat, "open main dot ts", {}},
  };
  settings::Injection injection;
  settings::Dictionary dictionary;
  // This term is in force for all rows, but only the row without an editor speaks "use state", so
  // the other results don't depend on it.
  dictionary.terms.push_back({"useState", {}});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The view points into the row's own context, which outlives the call. Without a context both
    // the bundle id and the pointer are absent.
    const std::optional<std::string_view> bundle =
        r.context ? std::optional<std::string_view>(r.context->bundle_id) : std::nullopt;
    const auto result = spoken_code_passes(r.text, r.surface, bundle, r.context ? &*r.context : nullptr, injection,
                                           dictionary);
    EXPECT_EQ(result.text, r.out);
    EXPECT_EQ(result.tagged, r.tagged);
  }
}

// The table above turns this same sentence and context into "open main.ts". Here only the front
// application differs from the context's bundle id, and that alone must stop the file list from
// being applied.
TEST(SpokenCodePasses, AContextOfAnotherApplicationIsNotUsed) {
  const auto ctx = editor("com.microsoft.VSCode", {"main.ts"}, {}, EditorFocus::Editor);
  const auto result = spoken_code_passes("open main dot ts", AppSurface::Code, "com.vscodium", &ctx, {}, {});
  EXPECT_EQ(result.text, "open main dot ts");
}

// The step reports two separate things: the rewritten text, and dictionary terms handed on as
// identifiers. Either can be empty while the other is not.
TEST(CodeEditorStep, Table) {
  constexpr const char* kCursor = "com.todesktop.230313mzl4w4u92";
  settings::Dictionary dictionary;
  // Only "user id" is expected back as an identifier, and only in rows where variables is on and
  // the context belongs to the front editor.
  dictionary.terms = {{"user id", {}}, {"the user", {}}, {"ok", {}}};
  struct Row {
    const char* name;
    std::string text;
    std::string front;
    EditorContext context;
    bool tagging, variables;
    // nullopt means the text was left alone, which is different from a rewrite to an equal or
    // empty text.
    std::optional<std::string> rewritten;
    V identifiers;
  } rows[] = {
      {"tag with its introducing word", "look at notes dot md", kCursor, editor(kCursor, {"notes.md"}, {}, EditorFocus::Chat),
       true, false, "look @notes.md", {}},
      {"the focus place that writes no tags", "look at notes dot md", kCursor,
       editor(kCursor, {"notes.md"}, {}, EditorFocus::Editor), true, false, std::nullopt, {}},
      {"another editor, names off", "look at notes dot md", "com.microsoft.vscode",
       editor("com.microsoft.vscode", {"notes.md"}, {}, EditorFocus::Chat), true, false, std::nullopt, {}},
      {"another editor, plain names", "look at notes dot md", "com.microsoft.vscode",
       editor("com.microsoft.vscode", {"notes.md"}, {}, EditorFocus::Chat), true, true, "look at notes.md", {"user id"}},
      {"the longer name wins", "open notes dot old dot md", "com.microsoft.vscode",
       editor("com.microsoft.vscode", {"notes.md", "notes.old.md"}, {}, EditorFocus::Editor), false, true,
       "open notes.old.md", {"user id"}},
      {"context of another editor", "look at notes dot md", "com.microsoft.vscode",
       editor(kCursor, {"notes.md"}, {}, EditorFocus::Chat), true, true, std::nullopt, {}},
  };
  for (const auto& r : rows) {
    settings::Injection injection;
    // Tagging governs "@" names and variables governs plain names and identifiers. With tagging
    // alone, the other editor gets no rewrite; with variables on too, it gets "look at notes.md",
    // keeping the "at" that a tag would have taken up.
    injection.ide_file_tagging = r.tagging;
    injection.ide_variables = r.variables;
    const auto step = code_editor_step(r.text, AppSurface::Code, r.front, &r.context, injection, dictionary);
    EXPECT_EQ(step.rewritten, r.rewritten) << r.name;
    EXPECT_EQ(step.identifiers, r.identifiers) << r.name;
  }
  // Bundle id and file both match, so the Chat surface is what holds the rewrite back.
  const auto ctx = editor("com.microsoft.vscode", {"notes.md"}, {}, EditorFocus::Chat);
  EXPECT_EQ(code_editor_step("notes dot md", AppSurface::Chat, "com.microsoft.vscode", &ctx, {}, dictionary).rewritten,
            std::nullopt);
}

}  // namespace
}  // namespace vorbellix::context::ide
