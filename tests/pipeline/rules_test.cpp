/*
 * Checks text transforms by building short lists of steps, running them through apply_steps and
 * comparing the text that comes out. Small builders make the steps, and run_steps gives a run its
 * own pattern cache, so nothing compiled for one row can affect the next. Steps work in order on
 * the text the previous one left. A step that cannot run, or whose result would be too long, is
 * skipped with a warning while the steps after it still run.
 */
#include "pipeline/transforms/rules.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"

namespace vorbellix::pipeline::transforms::rules {
namespace {

using settings::CaseMode;
using settings::LinesMode;
using settings::Step;

Step replace(std::string find, std::string with, bool regex = false, bool ci = false) {
  return Step{Step::Replace{std::move(find), std::move(with), regex, ci}};
}
Step case_step(CaseMode m) { return Step{Step::Case{m}}; }
// The separator matters to SplitOn, whose rows pass it explicitly; the other kinds leave it empty.
Step lines(LinesMode::Kind k, std::string sep = {}) { return Step{Step::Lines{LinesMode{k, std::move(sep)}}}; }

// The steps over a fresh pattern cache.
std::string run_steps(std::span<const Step> steps, std::string_view text) {
  RulePatterns patterns;
  return apply_steps(steps, text, patterns);
}

// A plain literal puts its replacement in as written, so "$1" stays. A case-insensitive literal
// matches its dots literally but expands the replacement like a regex: "$5" names a missing group
// and gives nothing, "$$5" gives "$5". Matches do not overlap: "aa" in "aaa" is found once and the
// last "a" remains, giving "ba". Turkish casing depends on the text itself: "istanbul" alone
// becomes "ISTANBUL", but next to "ığdır" its i becomes "İ".
TEST(RuleSteps, EachStepKind) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::string in;
    std::string out;
  } rows[] = {
      {"no steps", {}, "as is", "as is"},
      {"literal all", {replace("a", "b")}, "aaa", "bbb"},
      {"literal non-overlapping", {replace("aa", "b")}, "aaa", "ba"},
      {"literal keeps dollars", {replace("x", "$1")}, "axb", "a$1b"},
      {"case-insensitive literal", {replace("q.a.", "QA", false, true)}, "q.a. and Q.A. and QXAX",
       "QA and QA and QXAX"},
      {"missing group is empty", {replace("q.a.", "$5", false, true)}, "q.a. x", " x"},
      {"double dollar", {replace("q.a.", "$$5", false, true)}, "q.a. x", "$5 x"},
      {"regex swap", {replace(R"((\w+) (\w+))", "$2 $1", true)}, "one two three four", "two one four three"},
      {"named and braced groups", {replace(R"((?<w>\d+)x)", "${w}-$w!", true)}, "3x", "3-3!"},
      {"empty matches advance", {replace("x*", "-", true)}, "ab", "-a-b-"},
      {"upper", {case_step(CaseMode::Upper)}, "istanbul", "ISTANBUL"},
      {"upper turkic", {case_step(CaseMode::Upper)}, "istanbul ığdır", "İSTANBUL IĞDIR"},
      {"lower", {case_step(CaseMode::Lower)}, "ISTANBUL", "istanbul"},
      {"lower turkic", {case_step(CaseMode::Lower)}, "ISTANBUL Ğ", "ıstanbul ğ"},
      {"dotted capital lowers plainly", {case_step(CaseMode::Lower)}, "\u0130", "i"},
      {"sharp s", {case_step(CaseMode::Upper)}, "straße", "STRASSE"},
      {"title", {case_step(CaseMode::Title)}, "good morning e-mail don't stop iPhone NASA über 42",
       "Good Morning E-Mail Don't Stop iPhone NASA Über 42"},
      {"sentence", {case_step(CaseMode::Sentence)}, "yes. how are you? fine", "Yes. How are you? Fine"},
      {"sentence leading spaces", {case_step(CaseMode::Sentence)}, "  good day", "  Good day"},
      {"sentence digits take the start", {case_step(CaseMode::Sentence)}, "3 apples. pears", "3 apples. Pears"},
      {"wrap", {Step{Step::Wrap{"<", ">"}}}, "x", "<x>"},
      {"wrap empty", {Step{Step::Wrap{"<", ">"}}}, "", "<>"},
      {"numbered", {lines(LinesMode::Kind::Numbered)}, "a\n\n  b  \r\nc", "1. a\n2. b\n3. c"},
      {"bullets", {lines(LinesMode::Kind::Bullets)}, "a\n\n  b  \r\nc", "- a\n- b\n- c"},
      {"join", {lines(LinesMode::Kind::Join)}, "a\n\n  b  \r\nc", "a b c"},
      {"lines of nothing", {lines(LinesMode::Kind::Bullets)}, "", ""},
      {"split on", {lines(LinesMode::Kind::SplitOn, ";")}, "x; y;;z;", "x\ny\nz"},
      {"split on nothing", {lines(LinesMode::Kind::SplitOn, "")}, "x; y", "x; y"},
      {"trim unicode space", {Step{Step::Trim{}}}, "\u00a0 a b\u3000", "a b"},
      {"steps chain", {Step{Step::Trim{}}, case_step(CaseMode::Upper), Step{Step::Wrap{"[", "]"}}}, " ok ", "[OK]"},
  };
  for (const Row& row : rows) EXPECT_EQ(run_steps(row.steps, row.in), row.out) << row.name;
}

TEST(RuleSteps, StepsThatCannotRunAreSkippedWithAWarning) {
  for (bool regex : {false, true}) {
    for (bool ci : {false, true}) {
      core::log::Capture logs;
      // The upper-casing step proves that the run goes on after the skip: "abc" must still come
      // out as "ABC".
      const std::vector<Step> steps{replace("", "x", regex, ci), case_step(CaseMode::Upper)};
      EXPECT_EQ(run_steps(steps, "abc"), "ABC");
      EXPECT_TRUE(logs.contains(core::log::Level::Warn, "a transform step was skipped: a replace step has nothing to find"));
    }
  }
  core::log::Capture logs;
  const std::vector<Step> steps{replace("(unbalanced", "x", true), Step{Step::Trim{}}};
  EXPECT_EQ(run_steps(steps, " (unbalanced "), "(unbalanced");
  const auto records = logs.of("vorbellix_lib::pipeline::transforms::rules");
  // Has to stop the test on a mismatch, because records[0] is read next.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].message.starts_with("a transform step was skipped: missing closing parenthesis"))
      << records[0].message;
}

TEST(RuleSteps, PathologicalPatternEndsAsNoMatch) {
  // The "!" keeps "$" from matching after the run of a's, and the nested repeats give a
  // backtracking matcher about 2^40 ways to split 40 letters. The step must end with the text
  // unchanged instead of running through them.
  const std::vector<Step> steps{replace("(a+)+$", "x", true)};
  const std::string text = std::string(40, 'a') + "!";
  EXPECT_EQ(run_steps(steps, text), text);
}


TEST(RuleSteps, AStepWhoseResultWouldGrowPastTheCapIsSkipped) {
  // One mebibyte past the text the run was given.
  const std::size_t cap = 5 + (1u << 20);
  const std::string big(1u << 20, 'x');
  struct Row {
    const char* name;
    std::vector<Step> steps;
    // "Hello" has two l's. Two replacements of 600,000 bytes give 1,200,003, past the cap of
    // 1,048,581. Doubling reaches 3 + 2^20 = 1,048,579 after nineteen steps, and the twentieth is
    // skipped. The wrap with "!" comes to one byte over the cap.
    std::size_t out_size;  // the text after the run
  } rows[] = {
      {"a regex step whose two matches pass the cap is skipped", {replace("l", std::string(600'000, 'x'), true)}, 5},
      {"a case-insensitive step likewise", {replace("L", std::string(600'000, 'x'), false, true)}, 5},
      {"a literal step that doubles the text twenty times stops at the cap", std::vector<Step>(20, replace("l", "ll")),
       3 + (1u << 20)},
      {"a wrap past the cap is skipped, the step after it runs", {Step{Step::Wrap{big, "!"}}, case_step(CaseMode::Upper)},
       5},
      {"a result just at the cap is kept", {Step{Step::Wrap{big, ""}}}, cap},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core::log::Capture logs;
    const std::string out = run_steps(row.steps, "Hello");
    EXPECT_EQ(out.size(), row.out_size);
    EXPECT_LE(out.size(), cap);
    // The row that lands exactly on the cap is the one that must not warn, which makes the limit
    // inclusive.
    const bool capped = row.out_size != cap;
    EXPECT_EQ(logs.contains(core::log::Level::Warn, fmt::format("a transform step was skipped: its result would be "
                                                                "longer than {} bytes",
                                                                cap)),
              capped);
  }
}

}  // namespace
}  // namespace vorbellix::pipeline::transforms::rules
