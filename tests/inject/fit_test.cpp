// Fitting dictated text to the cursor, and the spoken send command.
#include "inject/fit.hpp"

#include <gtest/gtest.h>

#include "dictionary/formatting/french_spacing.hpp"

namespace vorbellix::inject::fit {
namespace {

using front_app::AppSurface;

// The tests hand strings to the fitting functions and compare the strings that come back, with no
// desktop involved. What they cover is how a dictated text takes on its surroundings: the case of
// its first letter, its outer spaces and its end mark depend on the text before and after the
// cursor, or on the old text it replaces. The spoken command is tested apart, since it is cut off
// the text instead of fitted. Each table row stands alone and its name is printed on failure.
constexpr const char* kNbsp = "\u00A0";
constexpr const char* kNarrow = "\u202F";

// Joins literals with the two space constants. Placing them side by side works only between
// literals, and the constants are pointers.
std::string s(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

TEST(FrenchSpacing, Table) {
  struct Row {
    const char* name;
    std::string in, out;
  };
  // A single plain space before a mark is replaced, and "va?" shows that a missing one is added
  // before a question mark. The colon takes the wider U+00A0 and, as "12:30" shows, gets nothing
  // inserted inside a time. Two spaces or a no-break space already there are left as they are,
  // even where the narrow one would be the rule.
  const Row rows[] = {
      {"high marks get narrow spaces", "Bonjour ! Ça va?", s({"Bonjour", kNarrow, "! Ça va", kNarrow, "?"})},
      {"colon gets a no-break space", "Note : ceci", s({"Note", kNbsp, ": ceci"})},
      {"two spaces stay", "Oui  !", "Oui  !"},
      {"a digit counts", "1 : 2", s({"1", kNbsp, ": 2"})},
      {"a colon inside a time stays", "à 12:30", "à 12:30"},
      {"a mark at the start stays", "! oui", "! oui"},
      {"an existing no-break space stays", s({"Oui", kNbsp, "!"}), s({"Oui", kNbsp, "!"})},
      {"after a closing quote", "«oui» ?", s({"«oui»", kNarrow, "?"})},
  };
  for (const Row& r : rows) EXPECT_EQ(dictionary::formatting::french_spacing(r.in), r.out) << r.name;
}

TEST(DropChatPeriod, Table) {
  struct Row {
    const char* name;
    std::string text;
    // Holds the text before and after the cursor; nullopt stands for no context, and then the text
    // alone decides.
    std::optional<CursorContext> context;
    std::string out;
  };
  const Row rows[] = {
      {"short message loses its period", "Sounds good.", std::nullopt, "Sounds good"},
      {"white space around is kept", " Sounds good. ", std::nullopt, " Sounds good "},
      {"two full stops stay", "See you..", std::nullopt, "See you.."},
      {"the line already holds a sentence end", "Wait.", CursorContext{"I said no. ", ""}, "Wait."},
      {"an earlier line does not count", "Wait.", CursorContext{"Done.\nI said ", ""}, "Wait"},
      {"three sentences keep it", "One. Two. Three.", std::nullopt, "One. Two. Three."},
      {"two lines keep it", "One\nTwo.", std::nullopt, "One\nTwo."},
      {"a closing quote after the stop counts", "He said \"no.\" Ok.", std::nullopt, "He said \"no.\" Ok"},
  };
  for (const Row& r : rows) EXPECT_EQ(drop_chat_period(r.text, r.context), r.out) << r.name;
}

TEST(FitToCursor, Table) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> language;
    AppSurface surface;
    std::optional<CursorContext> context;
    // One word of a longer term is enough: "Anna Smith" protects "Anna" at the start of the text.
    std::vector<std::string> terms;
    std::string out;
  };
  // In the first row "Thanks " ends no sentence, so "There" is lowered; "world" follows in lower
  // case, so the full stop goes; and since "world" touches the cursor, a space is added at the
  // end. No space is added in front because "Thanks " already has one. A text with a line feed
  // skips all of this and keeps even its outer spaces. Two words keep their capital, while the
  // three of "Istanbul is big" do not.
  const Row rows[] = {
      {"continues a sentence before lower-case text", "There we go.", std::nullopt, AppSurface::Other,
       CursorContext{"Thanks ", "world"}, {}, "there we go "},
      {"a name is lowered when it is not a term", "Anna and Bob tomorrow", std::nullopt, AppSurface::Other,
       CursorContext{"The meeting with", ""}, {}, " anna and Bob tomorrow"},
      {"a dictionary term keeps its capital", "Anna and Bob tomorrow", std::nullopt, AppSurface::Other,
       CursorContext{"The meeting with", ""}, {"Anna Smith"}, " Anna and Bob tomorrow"},
      {"an acronym keeps its capital", "API key rotation", std::nullopt, AppSurface::Other,
       CursorContext{"We need an ", ""}, {}, "API key rotation"},
      {"I keeps its capital", "I think so now", std::nullopt, AppSurface::Other, CursorContext{"and ", ""}, {},
       "I think so now"},
      {"two words keep the capital", "Yes please", std::nullopt, AppSurface::Other, CursorContext{"and ", ""}, {},
       "Yes please"},
      {"German keeps its capitals", "Das Haus ist rot", "de", AppSurface::Other, CursorContext{"und ", ""}, {},
       "Das Haus ist rot"},
      {"Turkish dotless i", "Istanbul is big", "tr", AppSurface::Other, CursorContext{"in ", ""}, {},
       "\u0131stanbul is big"},
      {"dotted capital I lowers to i", "\u0130zmir is warm", "en", AppSurface::Other, CursorContext{"in ", ""}, {},
       "izmir is warm"},
      {"after a sentence end nothing changes", "There we go.", std::nullopt, AppSurface::Other,
       CursorContext{"Done. ", ""}, {}, "There we go."},
      {"after an opening parenthesis no space", "note this", std::nullopt, AppSurface::Other,
       CursorContext{"(", ""}, {}, "note this"},
      {"after an ideograph no space", "ok then yes", std::nullopt, AppSurface::Other,
       CursorContext{"\u4F1A\u8BAE", ""}, {}, "ok then yes"},
      {"a text starting with an ideograph takes no space", "\u597D\u7684", std::nullopt, AppSurface::Other,
       CursorContext{"ok", ""}, {}, "\u597D\u7684"},
      {"before a comma no trailing space", "Yes", std::nullopt, AppSurface::Other, CursorContext{"", ", sure"}, {},
       "Yes"},
      {"before a closing corner bracket no trailing space", "Yes", std::nullopt, AppSurface::Other,
       CursorContext{"", "\u300D"}, {}, "Yes"},
      {"before white space no trailing space", "Yes", std::nullopt, AppSurface::Other, CursorContext{"", " x"}, {},
       "Yes"},
      {"French before a colon", "Voici la liste", "fr-FR", AppSurface::Other, CursorContext{"", ": a"}, {},
       s({"Voici la liste", kNbsp})},
      {"a line feed leaves the text untouched", " One\nTwo ", std::nullopt, AppSurface::Other,
       CursorContext{"x", "y"}, {}, " One\nTwo "},
      {"no context: only the chat rule", "Sounds good.", std::nullopt, AppSurface::Chat, std::nullopt, {},
       "Sounds good"},
      {"lower-case text after drops every end mark", "Really?!", std::nullopt, AppSurface::Other,
       CursorContext{"", " and more"}, {}, "Really"},
  };
  for (const Row& r : rows) {
    // The view points into the row's own string, which outlives the call.
    const auto language = r.language ? std::optional<std::string_view>(*r.language) : std::nullopt;
    EXPECT_EQ(fit_to_cursor(r.text, language, r.surface, r.context, r.terms), r.out) << r.name;
  }
}

TEST(KeepsCapital, RepeatedWordAndInnerCapitals) {
  // An empty term list, so that the answers rest on the text alone.
  const std::vector<std::string> none;
  // A word that comes back with its capital later in the text is taken for a name.
  EXPECT_TRUE(keeps_capital("Paris is nice, Paris is big", none));
  EXPECT_TRUE(keeps_capital("iPhone sales rose today", none));
  // There is no capital at the front to lower, and that counts as keeping the text as it is.
  EXPECT_TRUE(keeps_capital("(quoted) text goes here", none));
  // Four words, so the exception for short texts cannot apply, and nothing else marks "Tomorrow"
  // as a name.
  EXPECT_FALSE(keeps_capital("Tomorrow we go home", none));
}

TEST(StripSpokenSend, Table) {
  struct Row {
    const char* name;
    std::string in;
    // nullopt means that no command was found and the text stays whole; an empty string means that
    // the command was found and nothing else remains.
    std::optional<std::string> out;
  };
  // The command counts only as an instruction at the end of the text. A modal word right before it
  // or a condition in the same sentence turns it into ordinary speech, but a condition in an
  // earlier sentence does not. When the rest has no end mark, the mark after the command moves to
  // it: "Sounds good, press enter!" becomes "Sounds good!". "Okay." already has one, so the
  // command's own mark is dropped.
  const Row rows[] = {
      {"the command alone", "Press enter", ""},
      {"the comma goes, the mark stays", "Sounds good, press enter!", "Sounds good!"},
      {"a sentence before keeps its own mark", "Okay. Press Enter.", "Okay."},
      {"no punctuation", "Sounds good press enter", "Sounds good"},
      {"modal word must", "You must press enter", std::nullopt},
      {"modal word then", "and then press enter", std::nullopt},
      {"conditional clause", "If it looks right, press enter", std::nullopt},
      {"an earlier conditional sentence is fine", "If it looks right, send it. Press enter",
       "If it looks right, send it."},
      {"inside a longer word", "Express enter", std::nullopt},
      {"a plain word before", "Click press enter", "Click"},
      {"Russian with a full stop", "Привет, нажми ввод.", "Привет."},
      {"mixed scripts in capitals", "НАЖМИ ENTER", ""},
      {"the command must end the text", "press enter please", std::nullopt},
      {"only separators before", "\u2014 press enter", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(strip_spoken_send(r.in), r.out) << r.name;
}

TEST(TrimNonAlphanumeric, Table) {
  EXPECT_EQ(trim_non_alphanumeric("\"(well)\","), "well");
  EXPECT_EQ(trim_non_alphanumeric("--"), "");
  // The letter ç takes two bytes in UTF-8, so the ends must be judged by character; a test of
  // single bytes would cut into it.
  EXPECT_EQ(trim_non_alphanumeric("«ça»"), "ça");
}

TEST(FitReplacement, TakesTheCaseEndMarkAndSpacesOfTheOldText) {
  struct Row {
    const char* name;
    const char* new_text;
    const char* old_text;
    const char* want;
  } rows[] = {
      {"capital lowered, end mark dropped, leading space kept", "Good morning my friend.", " old words",
       " good morning my friend"},
      {"old text with a capital and a full stop keeps both", "Good morning my friend.", "Old words.",
       "Good morning my friend."},
      {"a short text keeps its capital", "Good morning.", "old words", "Good morning"},
      {"an acronym keeps its capital", "API keys rotate daily", "some text", "API keys rotate daily"},
      {"several end marks go", "Done for today?!", "old text", "done for today"},
      {"spaces on both sides of the old text", "  New text here  ", "\tolder one\n", "\tnew text here\n"},
      {"a new text over several lines keeps its capital", "First line\nsecond", "old", "First line\nsecond"},
      {"Turkic capital dotted I lowers to i", "İstanbul güzel bir şehir", "old words here",
       "istanbul güzel bir şehir"},
      {"empty old text drops the end marks", "Hello there.", "", "Hello there"},
      {"ideographic full stop counts as an end mark", "好的。", "旧文本", "好的"},
  };
  for (const Row& r : rows) EXPECT_EQ(fit_replacement(r.new_text, r.old_text), r.want) << r.name;
}

}  // namespace
}  // namespace vorbellix::inject::fit
