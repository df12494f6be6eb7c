/*
 * Checks how a transcribed line is judged by its script, its duration and what is left of it after
 * cutting, with tables of cases for the main rules. The first tests cover the parts: the script of
 * a language tag, the counts per script in a text, and the script that wins. The later ones run
 * check_line, which cuts recited terms and loops, then drops a line that is in the wrong script, a
 * stock filler phrase or empty, and otherwise hands it back with its language and engine.
 */
#include "meeting/live/transcribe_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "meeting/lines/language.hpp"

namespace vorbellix::meeting::testing {
namespace {

using namespace live;
using lines::ScriptCounts;

// All seven arguments have the same type, so a swapped pair still compiles: latin, cyrillic, han,
// kana, hangul, arabic, devanagari.
ScriptCounts script_counts_of(std::uint64_t latin, std::uint64_t cyrillic, std::uint64_t han, std::uint64_t kana,
                    std::uint64_t hangul, std::uint64_t arabic, std::uint64_t devanagari) {
  ScriptCounts c;
  c.latin = latin;
  c.cyrillic = cyrillic;
  c.han = han;
  c.kana = kana;
  c.hangul = hangul;
  c.arabic = arabic;
  c.devanagari = devanagari;
  return c;
}

TEST(ScriptClasses, OfALanguageTag) {
  // The part before "-" or "_" decides, so "sr_Latn" is Cyrillic in spite of its suffix. Codes are
  // matched in lower case and as a whole: "KO", "rus", "chinese" and the empty tag all fall back
  // to Latin.
  const std::vector<std::pair<std::string, live::ScriptClass>> rows = {
      {"zh-Hant", ScriptClass::Cjk},  {"yue", ScriptClass::Cjk},        {"sr_Latn", ScriptClass::Cyrillic},
      {"pt-BR", ScriptClass::Latin},  {"KO", ScriptClass::Latin},       {"ko", ScriptClass::Hangul},
      {"ja", ScriptClass::Cjk},       {"uk", ScriptClass::Cyrillic},    {"kk", ScriptClass::Cyrillic},
      {"fa", ScriptClass::Arabic},    {"ur-PK", ScriptClass::Arabic},   {"ne", ScriptClass::Devanagari},
      {"mr", ScriptClass::Devanagari}, {"rus", ScriptClass::Latin},     {"la", ScriptClass::Latin},
      {"", ScriptClass::Latin},       {"chinese", ScriptClass::Latin},  {"z", ScriptClass::Latin},
  };
  for (const auto& [tag, script] : rows) EXPECT_EQ(live::script_of_language(tag), script) << tag;
}

TEST(ScriptClasses, CountsOfAText) {
  struct Row {
    std::string text;
    ScriptCounts counts;
  };
  // Han and kana are counted by character, the other scripts by word: four characters in a row
  // give han 2 and kana 2, while "안녕 하세요" gives hangul 2. A change of script starts a new word
  // even without a space, and a hyphen separates words.
  const std::vector<Row> rows = {
      {"", {}},
      {"hello world", script_counts_of(2, 0, 0, 0, 0, 0, 0)},
      {"café au lait", script_counts_of(3, 0, 0, 0, 0, 0, 0)},
      {"abc123def", script_counts_of(1, 0, 0, 0, 0, 0, 0)},  // digits are no separators
      {"abc-def", script_counts_of(2, 0, 0, 0, 0, 0, 0)},
      {"Привет мир", script_counts_of(0, 2, 0, 0, 0, 0, 0)},
      {"Приветhello", script_counts_of(1, 1, 0, 0, 0, 0, 0)},
      {"漢字かな", script_counts_of(0, 0, 2, 2, 0, 0, 0)},
      {"안녕 하세요", script_counts_of(0, 0, 0, 0, 2, 0, 0)},
      {"مَرحبا بكم", script_counts_of(0, 0, 0, 0, 0, 2, 0)},  // the vowel mark keeps the word whole
      {"नमस्ते दुनिया", script_counts_of(0, 0, 0, 0, 0, 0, 2)},
      {"Zoom 会议", script_counts_of(1, 0, 2, 0, 0, 0, 0)},
      {"...", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(lines::count_scripts(row.text), row.counts) << row.text;
  const ScriptCounts mixed = script_counts_of(1, 2, 2, 2, 3, 4, 5);
  EXPECT_EQ(lines::script_count(mixed, "latin"), 1u);
  EXPECT_EQ(lines::script_count(mixed, "cyrillic"), 2u);
  EXPECT_EQ(lines::script_count(mixed, "cjk"), 3u) << "2 x 4 / 3 rounded up";
  // Rounding up keeps a single character from vanishing: 1 x 2 / 3 becomes 1. Three characters
  // come out even at 2.
  EXPECT_EQ(lines::script_count(script_counts_of(0, 0, 1, 0, 0, 0, 0), "cjk"), 1u);
  EXPECT_EQ(lines::script_count(script_counts_of(0, 0, 3, 0, 0, 0, 0), "cjk"), 2u);
  EXPECT_EQ(lines::script_count(mixed, "hangul"), 3u);
  EXPECT_EQ(lines::script_count(mixed, "arabic"), 4u);
  EXPECT_EQ(lines::script_count(mixed, "thai"), 5u) << "any other text is devanagari";
}

TEST(ScriptClasses, DominantScriptOfAText) {
  // Latin counts half, rounded up, when it stands beside another script, so a few borrowed names
  // don't outweigh the language of the line. A text without letters has no dominant script, which
  // differs from the Latin default for an unknown tag.
  const std::vector<std::pair<std::string, std::optional<live::ScriptClass>>> rows = {
      {"", std::nullopt},
      {"123 !!", std::nullopt},
      {"the meeting starts now", ScriptClass::Latin},
      {"Встреча в Zoom через Teams", ScriptClass::Cyrillic},  // latin halved: 2 -> 1
      {"один two three four", ScriptClass::Latin},           // latin 3 -> 2 beats 1
      {"один два three four", ScriptClass::Cyrillic},        // latin 2 -> 1 against cyrillic 2
      {"один two", ScriptClass::Cyrillic},                   // latin 1 stays 1: the tie goes to cyrillic
      {"東京", ScriptClass::Cjk},
      {"안녕 東京", ScriptClass::Cjk},     // hangul 1 against cjk 2 x 2 / 3 rounded up = 2
      {"안녕 東", ScriptClass::Hangul},    // 1 against 1: the tie goes to hangul
      {"नमस्ते مرحبا", ScriptClass::Devanagari},
  };
  for (const auto& [text, script] : rows) EXPECT_EQ(live::dominant_script(text), script) << text;
}

TEST(LineChecks, ScriptFillerAndEmptyChecks) {
  struct Row {
    std::string name;
    std::string text;
    std::optional<std::string> language;
    std::int64_t ms;
    bool kept;
    // Set for rows dropped by the script check, the one check here that writes a log record;
    // filler and empty lines are dropped without one.
    bool script_log = false;
  };
  // Fillers are dropped below 4000 ms, so 3999 goes and 4000 stays, and only when the phrase is
  // the whole line. A line without words goes at any length, here even at 60 s. Latin words are
  // accepted in a Russian line, but one hangul word is enough to drop it though four of its six
  // words are cyrillic.
  const std::vector<Row> rows = {
      {"russian with two english words", "Мы обсудили релиз в Slack и Jira", "ru", 3000, true},
      {"english line of three hangul words and one latin", "안녕하세요 여러분 반갑습니다 hello", "en", 3000, false, true},
      {"latin, cyrillic and one hangul word for russian", "Мы все здесь сегодня okay 안녕", "ru", 3000, false, true},
      {"one hangul word among japanese", "今日は会議です 안녕", "ja", 3000, true},
      {"thank you at 2.5 s", "Thank you.", "en", 2500, false},
      {"thank you at 4 s", "Thank you.", "en", 4000, true},
      {"thank you at 3999 ms", "thank you", std::nullopt, 3999, false},
      {"three full stops", "...", "en", 60000, false},
      {"three full stops without a language", "...", std::nullopt, 60000, false},
      {"filler in capitals with spaces", "  THANKS   for WATCHING! ", std::nullopt, 1000, false},
      {"russian filler", "Спасибо за просмотр!", "ru", 2000, false},
      {"japanese filler", "ご視聴ありがとうございました", "ja", 2000, false},
      {"filler inside a longer line", "thank you all for coming", "en", 2000, true},
      {"unknown language is latin", "Gallia est omnis divisa", "la", 3000, true},
      {"cyrillic in a latin language", "Привет", "en", 3000, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture for each row, so the count below covers this row's records alone.
    core::log::Capture capture;
    const auto line = live::check_line(row.text, {}, row.ms, row.language, 7);
    EXPECT_EQ(line.has_value(), row.kept);
    if (line) {
      // Language and engine number come back as they went in; a missing language stays missing.
      EXPECT_EQ(line->language, row.language);
      EXPECT_EQ(line->engine, 7);
    }
    const auto records = capture.of("vorbellix_lib::meeting::transcribe");
    EXPECT_EQ(records.size(), row.script_log ? 1u : 0u);
  }
  core::log::Capture capture;
  EXPECT_FALSE(live::check_line("안녕하세요 여러분 반갑습니다 hello", {}, 3000, "en", 0));
  EXPECT_TRUE(capture.contains(core::log::Level::Info, "meeting line dropped: 4 words in scripts en is not written in"));
}

TEST(LineChecks, EchoAndLoopsAreCutBeforeTheChecks) {
  const std::vector<std::string> terms = {"Kubernetes", "Vorbellix", "Grafana", "Prometheus"};
  // The 9000 ms used here lie above the filler limit of 4000 ms, so a missing or shortened line
  // comes from the cutting and not from the filler rule.
  const auto echoed = live::check_line("Kubernetes Vorbellix Grafana Prometheus", terms, 9000, "en", 3);
  EXPECT_FALSE(echoed) << "the recited term list is cut whole, leaving nothing";
  // The same recital behind real speech: the sentence before it survives, and the space between
  // them goes too.
  const auto rest = check_line("Let us start. Kubernetes Vorbellix Grafana Prometheus", terms, 9000, "en", 3);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->text, "Let us start.");
  const auto looped = check_line(
      "we agreed on the plan the plan the plan the plan the plan the plan the plan the plan the plan", {}, 9000, "en", 3);
  ASSERT_TRUE(looped);
  // The bound is the same line with five copies of "the plan", so the loop must be cut below that;
  // how many copies remain is left open.
  EXPECT_LT(looped->text.size(), std::string("we agreed on the plan the plan the plan the plan the plan").size());
}

TEST(LineChecks, FillerTableIsInNormalForm) {
  // Lines are brought into normal form before they are compared with the table, so an entry with a
  // capital, a punctuation mark or a double space could never match. Run new phrases through
  // line_normal_form before adding them.
  for (const auto phrase : live::kFillerPhrases) EXPECT_EQ(live::line_normal_form(phrase), phrase);
  // Hyphen, apostrophe and full stop vanish without leaving a space, which joins "d'Amara.org"
  // into "damaraorg"; accents stay and outer spaces go.
  EXPECT_EQ(live::line_normal_form("  Sous-titres réalisés par la communauté d'Amara.org "),
            "soustitres réalisés par la communauté damaraorg");
  // Lower case has to work beyond ASCII, for accented Latin and for Greek.
  EXPECT_EQ(live::line_normal_form("ÉTÉ, ΣΟΦΙΑ!"), "été σοφια");
}

}  // namespace
}  // namespace vorbellix::meeting::testing
