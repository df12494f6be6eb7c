/*
 * Checks how triggers in dictated text are swapped for snippet bodies, how placeholders in a body
 * are filled, and how a date is written out per language. Expansion takes the text, the snippet
 * list and one set of variables, and the tests compare the finished string. The date format is
 * tested on its own with fixed dates.
 */
#include "pipeline/snippets.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorbellix::pipeline {
namespace {

using namespace std::chrono;

settings::Snippet snip(std::string trigger, std::string body) { return {"id-" + trigger, trigger, body, std::nullopt}; }

// The values are, in order, the date, the time, the application name and the clipboard. The name
// holds a placeholder on purpose, to make the filling order visible.
const snippets::SnippetVariables kVars{"14 December 2026", "09:05", "Editor {clipboard}", "pasted"};

TEST(SnippetVariables, FilledInOrder) {
  EXPECT_EQ(snippets::expand_variables("plain", kVars), "plain");
  EXPECT_EQ(snippets::expand_variables("{date} and {date} at {time}", kVars),
            "14 December 2026 and 14 December 2026 at 09:05");
  // The application name comes before the clipboard, so a placeholder inside it is filled too.
  EXPECT_EQ(snippets::expand_variables("in {app}", kVars), "in Editor pasted");
  // Placeholder names are case-sensitive, and an unknown one stays in the text as it is.
  EXPECT_EQ(snippets::expand_variables("{Date} {other}", kVars), "{Date} {other}");
}

TEST(SnippetExpansion, Triggers) {
  // "sig" stands before "sig long", so the longer trigger has to win by length and not by its
  // place in the list. The blank trigger must not match anywhere.
  const std::vector<settings::Snippet> list{snip("sig", "S"), snip("sig long", "LONG"), snip("BRB", "be right back"),
                                            snip("  ", "never"), snip("addr", "{time}")};
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  } rows[] = {
      {"longer trigger at the same start", "please add sig long here", "please add LONG here"},
      {"two places", "sig then brb", "S then be right back"},
      {"inside a word", "brbx", "brbx"},
      {"next to punctuation", "brb.", "be right back."},
      {"case both ways", "Sig and bRb", "S and be right back"},
      {"variables in the body", "addr", "09:05"},
      {"no space script", "你好brb你好", "你好be right back你好"},
      {"nothing", "hello", "hello"},
  };
  for (const Row& row : rows) EXPECT_EQ(expand_snippets(row.in, list, kVars), row.out) << row.name;
  EXPECT_EQ(expand_snippets("sig", {}, kVars), "sig");
}

TEST(SnippetExpansion, InsertedBodyIsNotScannedAgain) {
  const std::vector<settings::Snippet> list{snip("a", "b c"), snip("c", "X")};
  // "a" becomes "b c", and the "c" it brought in stays; only the "c" of the input becomes "X".
  EXPECT_EQ(expand_snippets("a c", list, kVars), "b c X");
}

TEST(LongDate, Languages) {
  struct Row {
    std::string_view tag;
    year_month_day date;
    std::string out;
  } rows[] = {
      {"en", 2026y / December / 14d, "14 December 2026"},
      {"uk", 2026y / December / 14d, "14 грудня 2026"},
      {"fr", 2026y / May / 1d, "1er mai 2026"},
      {"fr", 2026y / May / 2d, "2 mai 2026"},
      {"it", 2026y / May / 1d, "1º maggio 2026"},
      {"de", 2026y / May / 1d, "1. Mai 2026"},
      {"pt_BR", 2026y / December / 14d, "14 de dezembro de 2026"},
      {"es-MX", 2026y / December / 14d, "14 de diciembre de 2026"},
      {"zh", 2026y / December / 14d, "2026年12月14日"},
      {"ko", 2026y / December / 14d, "2026년 12월 14일"},
      {"fil", 2026y / December / 14d, "14 December 2026"},
      {"sv", 2026y / March / 3d, "3 March 2026"},
  };
  // Tags with a region work with "_" and with "-". French and Italian mark the first of the month,
  // and "fil" and "sv" get the English form.
  for (const Row& row : rows) EXPECT_EQ(snippets::format_long_date(row.date, row.tag), row.out) << row.tag;
}

}  // namespace
}  // namespace vorbellix::pipeline
