/*
 * Checks the guard that decides whether a model's cleanup can replace what was spoken.
 * check_cleanup compares both texts under a transform and a list of domain terms, and returns
 * either an Accept holding the text to use or a Reject holding a reason. The accepted text is not
 * always the model's: when too many words were replaced, the spoken ones are put back through the
 * alignment. The later tests cover that step on its own, input that was cut before the model saw
 * it, and the scan for path-like words.
 */
#include "pipeline/internal/guard/guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "settings/shipped_transforms.hpp"

namespace vorbellix::pipeline::guard {
namespace {

// An unknown id records a failure and returns an empty transform, so the test goes on and reports
// its other mismatches as well.
settings::Transform builtin(std::string_view id) {
  for (auto& t : settings::builtin_transforms()) {
    if (t.id == id) return t;
  }
  ADD_FAILURE() << "no shipped transform " << id;
  return {};
}

// Flattens an outcome to one string, so a table row can state the verdict and its text or reason
// together. std::get throws if the outcome is neither alternative.
std::string describe(const GuardOutcome& o) {
  if (const auto* a = std::get_if<Accept>(&o)) return "accept: " + a->text;
  return "reject: " + std::string(reason_name(std::get<Reject>(o).reason));
}

const std::vector<std::string> kNoTerms;

TEST(CleanupGuard, Verdicts) {
  struct Row {
    const char* name;
    // An empty id makes the loop build a transform that is not a shipped one instead of looking
    // one up.
    std::string_view transform;
    std::string spoken;
    std::string model;
    std::string expected;
  } rows[] = {
      {"same words", "clean", "so we need twenty five tickets", "So we need 25 tickets.",
       "accept: So we need 25 tickets."},
      {"list under a lead-in", "clean", "buy milk eggs and bread", "We need to buy:\n- milk\n- eggs\n- bread",
       "accept: We need to buy:\n- milk\n- eggs\n- bread"},
      {"list item on a connective", "clean", "buy milk eggs and bread",
       "We need to buy:\n- milk\n- and eggs\n- bread", "reject: invents_a_list"},
      {"semicolon list", "clean", "milk eggs bread", "Buy these things:\n- milk;\n- eggs;\n- bread.",
       "accept: Buy these things:\n- milk;\n- eggs;\n- bread."},
      {"broken semicolon list", "clean", "milk eggs bread", "Buy these things:\n- milk;\n- eggs\n- bread;",
       "reject: invents_a_list"},
      {"too many items", "clean", "a, b, c d e f",
       "Items:\n- a\n- b\n- c\n- d\n- e\n- f", "reject: invents_a_list"},
      {"invented number", "clean", "send the report", "Send 42 report.", "reject: invented_number"},
      {"invented path", "clean", "look in the folder", "Look in /usr/local folder.", "reject: invented_path"},
      {"translated", "clean", "привет как дела у тебя сегодня", "Hello, how are you today?",
       "reject: translated"},
      {"changed too much", "clean", "one two three four five six seven eight nine ten eleven twelve",
       "Alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu.", "reject: changed_too_much"},
      {"user transform never guarded", "", "hello there", "Совсем другое", "accept: Совсем другое"},
      {"translate transform never guarded", "translate_en", "привет мир", "Hello world", "accept: Hello world"},
      {"code gets the translation check", "code", "привет мир как дела", "Hello world, how are you?",
       "reject: translated"},
      {"code may change words", "code", "run make dash j four", "Run make -j4.", "accept: Run make -j4."},
  };
  for (const Row& row : rows) {
    settings::Transform t;
    if (row.transform.empty()) {
      t.id = "casual";  // a user's own transform with a shipped id is still unguarded
    } else {
      t = builtin(row.transform);
    }
    // "twenty five" against "25" passes because number words are compared by value, while a 42
    // nobody spoke is rejected. Semicolon lists have to be consistent: ";", ";", "." passes, but a
    // missing one in the middle does not. The code transform tolerates "dash j four" becoming
    // "-j4", yet is still rejected when the language changes.
    EXPECT_EQ(describe(check_cleanup(row.spoken, row.model, t, kNoTerms)), row.expected) << row.name;
  }
}

TEST(CleanupGuard, RejectionIsLoggedWithWordCounts) {
  core::log::Capture logs;
  const auto outcome = check_cleanup("send the report", "Send 42 report.", builtin("clean"), kNoTerms);
  ASSERT_TRUE(std::holds_alternative<Reject>(outcome));
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "cleanup guard: invented_number (3 words in, 3 out); using raw"));
  // With no reason there is nothing to log, and the result says so.
  EXPECT_FALSE(log_rejection(std::nullopt, "a", "b"));
}

// The term is listed with a capital and the model wrote it in lower case, so the match has to
// ignore case.
TEST(CleanupGuard, InventedTermNeedsADomainTerm) {
  const std::vector<std::string> terms{"Kubernetes"};
  EXPECT_EQ(describe(check_cleanup("deploy it now", "Deploy kubernetes now.", builtin("clean"), terms)),
            "reject: invented_term");
}

// "please" and 29 more words, all different, so each find below hits exactly one place and the log
// can state 30 words.
std::string thirty_words() {
  std::string s = "please";
  const char* words[] = {"review", "the", "quarterly", "budget", "numbers", "before", "tomorrow", "morning",
                         "because", "finance", "wants", "everything", "signed", "quickly", "and", "then",
                         "send", "copies", "over", "to", "marketing", "plus", "sales", "teams", "with",
                         "short", "summary", "notes", "attached"};
  for (const char* w : words) s += std::string(" ") + w;
  return s;
}

TEST(CleanupGuard, FewReplacementsStandManyAreTakenBack) {
  const std::string spoken = thirty_words();
  std::string one = spoken;
  // Nine is the length of "quarterly", and of "marketing" below, so exactly the one word is
  // swapped.
  one.replace(one.find("quarterly"), 9, "annual");
  EXPECT_EQ(describe(check_cleanup(spoken, one, builtin("clean"), kNoTerms)), "accept: " + one);

  std::string two = one;
  two.replace(two.find("marketing"), 9, "advertising");
  core::log::Capture logs;
  // One replacement in 30 words stands, two do not. Both are then undone, including "annual",
  // which was accepted on its own above.
  EXPECT_EQ(describe(check_cleanup(spoken, two, builtin("clean"), kNoTerms)), "accept: " + spoken);
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "cleanup guard: put the speaker's words back (30 words in, 30 out)"));
}

TEST(CleanupGuard, PutBackFollowsTheModelsCapitals) {
  // Dereferenced without a check: align gives no value only when the words are the same, and these
  // differ.
  Alignment al = *align("deploy Monday NASA", "Ship. monday rocket");
  // Three one-word substitutions, handled from last to first.
  const std::vector<Span> spans{{0, 1, 0, 1}, {1, 2, 1, 2}, {2, 3, 2, 3}};
  // Each restored word sits inside the model's punctuation and follows its capital: "deploy"
  // becomes "Deploy" before the kept full stop, and "Monday" becomes "monday". "NASA" keeps its
  // capitals although "rocket" has none. Going from last to first matters because "Deploy" is two
  // letters longer than "Ship" and would shift the later offsets.
  EXPECT_EQ(restore_spans(al, "deploy Monday NASA", "Ship. monday rocket", spans), "Deploy. monday NASA");
}

TEST(CleanupGuard, CutInputKeepsItsTail) {
  const std::string seen = "we should meet on friday.";
  const std::string tail = " then we will talk about the plan";
  // The model's answer covers only the first part. The tail is appended as it was spoken and
  // brings its own leading space, so none is added at the join.
  const auto outcome = check_cleanup_of_cut(seen, tail, "We should meet on Friday.", builtin("clean"), kNoTerms);
  EXPECT_EQ(describe(outcome), "accept: We should meet on Friday. then we will talk about the plan");
  const auto rejected =
      check_cleanup_of_cut(seen, tail, "Мы должны встретиться в пятницу.", builtin("clean"), kNoTerms);
  EXPECT_TRUE(std::holds_alternative<Reject>(rejected));
}

TEST(CleanupGuard, PathLikeWords) {
  const std::string text = "use --verbose or (/var/log), not - or \"-x\" and a/b! but // no";
  std::vector<std::string> found;
  // The call itself moves the cursor past each match; nothing in the body does, and the loop ends
  // at the first empty result.
  for (std::size_t cursor = 0; const auto r = next_path_like(text, cursor);) {
    found.push_back(text.substr(r->first, r->second - r->first));
  }
  // Quotes, brackets and the closing "!" are trimmed off, and a bare "-" or "//" does not count as
  // a path.
  EXPECT_EQ(found, (std::vector<std::string>{"--verbose", "/var/log", "-x", "a/b"}));
}

}  // namespace
}  // namespace vorbellix::pipeline::guard
