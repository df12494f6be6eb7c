/*
 * Pins the step that runs a list of transforms over the final text. run_cleanup_step takes the
 * steps in order, skips those that do not apply and passes each result to the next; model calls go
 * to the scripted providers. Stretches cleaned during speech are used when their joined raw text
 * opens the final text, and then only the rest is sent. The tests check the text together with the
 * applied names, cost, time-out and use of the model, because a failed model call shows only
 * there.
 */
#include "pipeline/polish/cleanup_step.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "cleanup_fixtures.hpp"
#include "settings/shipped_transforms.hpp"

namespace vorbellix::pipeline::polish {
namespace {

using testing::builtin;
using testing::user_transform;

using testing::ScriptedModels;
using Level = core::log::Level;
// The model calls here are timed on the system's clock.
const core::SystemClock kStepClock{};

// The display name is "Rules " plus the id, and it is this name that the applied list shows. The
// id is copied, not moved, because the next line reads it again.
settings::Transform rules(std::string id, std::string find, std::string with) {
  settings::Transform t;
  t.id = id;
  t.name = "Rules " + id;
  t.kind = settings::TransformKind::Rules;
  t.steps.push_back(settings::Step{settings::Step::Replace{std::move(find), std::move(with)}});
  return t;
}

// Polishing is on and the other text features are off, so a changed text comes from the transforms
// under test. The provider must match the id of the script a test registers, and "m1" is the key
// for a price.
settings::Settings base_settings() {
  settings::Settings s;
  s.polish.enabled = true;
  s.polish.provider = "ollama";
  s.polish.model = "m1";
  s.general.backtrack = false;
  s.general.smart_formatting = false;
  s.dictionary.enabled = false;
  s.transforms.writing_samples.clear();
  return s;
}

// The outcome of one stretch. The kept flag marks a stretch the model left as it was, and the last
// field, false here, marks a time-out.
PolishOutcome cleaned(std::string text, std::optional<double> cost = 0.001, bool kept = false) {
  return PolishOutcome{cost, std::move(text), 5, 4, kept, false};
}

// Asks about the first transform of each list. A built-in clean is left out when a later built-in
// step cleans as well: casual, professional_email or translate_to. A step between them does not
// matter. A user transform with the right id does not count, on either side.
TEST(LeftToLaterStep, Table) {
  struct Row {
    const char* name;
    std::vector<settings::Transform> list;
    bool handed_over;
  };
  const std::vector<Row> rows = {
      {"clean then casual", {builtin("clean"), builtin("casual")}, true},
      {"clean then professional email", {builtin("clean"), builtin("bullets"), builtin("professional_email")}, true},
      {"clean then translate_to", {builtin("clean"), [] { auto t = user_transform("translate_to"); t.builtin = true; return t; }()},
       true},
      {"clean last", {builtin("casual"), builtin("clean")}, false},
      {"clean alone", {builtin("clean")}, false},
      {"later user transform with that id", {builtin("clean"), user_transform("casual")}, false},
      {"a user transform called clean", {user_transform("clean"), builtin("casual")}, false},
      {"clean then bullets", {builtin("clean"), builtin("bullets")}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(left_to_later_step(row.list, 0), row.handed_over) << row.name;
}

// The key is the raw text of the stretches joined with single blanks. Cleaned stretches may be
// used only if the final text opens with the key and a word ends there; otherwise "how are you"
// would match inside "how are youth" and leave "th" as the rest. An ideograph on either side of
// the cut counts as a boundary, while a comma right after the key does not.
TEST(StretchKey, BoundaryTable) {
  const std::vector<CleanedStretch> stretches{{"good morning", {}}, {"how are you", {}}};
  EXPECT_EQ(stretch_key(stretches), "good morning how are you");
  struct Row {
    const char* name;
    std::string text;
    std::string key;
    bool applies;
  };
  const std::vector<Row> rows = {
      {"more words follow", "good morning how are you doing", "good morning how are you", true},
      {"the whole text", "good morning how are you", "good morning how are you", true},
      {"the key ends inside a word", "good morning how are youth", "good morning how are you", false},
      {"another start", "bad morning how are you", "good morning how are you", false},
      {"ideographs after the key", "你好世界", "你好", true},
      {"key ends in an ideograph", "你好abc", "你好", true},
      {"a comma right after the key", "good morning, all", "good morning", false},
  };
  for (const Row& row : rows) EXPECT_EQ(starts_with_key(row.text, row.key), row.applies) << row.name;
}

TEST(RunCleanupStep, EmptyListChangesNothing) {
  transforms::rules::RulePatterns patterns;
  const auto r = run_cleanup_step("hello there", {}, {}, {}, std::nullopt, base_settings(), true, kStepClock, patterns);
  // The whole result is compared, so a field that changes without a transform fails here too.
  EXPECT_EQ(r, (CleanupStepResult{std::nullopt, "hello there", {}, 0, false, false}));
}

// Tells three outcomes apart: a step that runs, one that is skipped with a log line, and an ai
// step passed over in silence because the model is not allowed. "dash dash verbose" is what makes
// a text count as spoken code.
TEST(RunCleanupStep, WhichTransformsRun) {
  transforms::rules::RulePatterns patterns;
  struct Row {
    const char* name;
    std::vector<settings::Transform> list;
    std::string text;
    bool model_allowed;
    // Display names, not ids: the casual transform shows up as "Chat".
    std::vector<std::string> applied;
    std::size_t model_calls;
    // Empty when the row expects no particular log line.
    std::string line;
  };
  const std::vector<Row> rows = {
      {"clean handed over to casual", {builtin("clean"), builtin("casual")}, "see you then", true, {"Chat"}, 1,
       "transform clean left to a later step that cleans too"},
      {"code skipped without spoken code", {builtin("code")}, "see you then", true, {}, 0,
       "transform code skipped: no spoken code in this dictation"},
      {"code runs on spoken code", {builtin("code")}, "run it with dash dash verbose", true, {"Code"}, 1, ""},
      {"rules run without the model, ai skipped silently", {rules("r", "then", "soon"), user_transform("mine")}, "see you then",
       false, {"Rules r"}, 0, "transform r ran as rules; the model was not needed"},
      {"a rules transform needing spoken code is skipped too",
       {[] { auto t = rules("r", "a", "b"); t.needs_spoken_code = true; return t; }()}, "a cat", true, {}, 0,
       "transform r skipped: no spoken code in this dictation"},
  };
  for (const Row& row : rows) {
    core::log::Capture logs;
    ScriptedModels models;
    // The answer is the transcript itself, so the guard of the cleaning transforms passes it.
    auto script = models.script("ollama");
    const auto r = run_cleanup_step(row.text, row.list, {}, {}, std::nullopt, base_settings(), row.model_allowed, kStepClock, patterns,
                                    models.access());
    EXPECT_EQ(r.applied, row.applied) << row.name;
    // Two cleaning steps that overlap make one call, and rules or skipped steps make none.
    EXPECT_EQ(script->requests().size(), row.model_calls) << row.name;
    if (!row.line.empty()) {
      EXPECT_TRUE(logs.contains(Level::Info, row.line)) << row.name;
    }
  }
}

// The rule first turns "then" into "soon", and the model then answers in capitals. The applied
// list shows both names in the order they ran.
TEST(RunCleanupStep, RulesThenModelInOrderWithCost) {
  transforms::rules::RulePatterns patterns;
  ScriptedModels models;
  models.prices["m1"] = Price{1e6, 0};
  settings::Settings s = base_settings();
  s.polish.provider = "openai";
  // A fixed reply: the model would give it for any input, so the applied names are the proof that
  // the rule ran.
  models.script("openai", {std::string("SEE YOU SOON")});
  const auto r = run_cleanup_step("see you then", std::vector{rules("r", "then", "soon"), user_transform("mine", "Shout")}, {}, {},
                                  std::nullopt, s, true, kStepClock, patterns, models.access());
  EXPECT_EQ(r.text, "SEE YOU SOON");
  EXPECT_EQ(r.applied, (std::vector<std::string>{"Rules r", "Shout"}));
  EXPECT_TRUE(r.model_used);
  ASSERT_TRUE(r.cost_usd);
  // Only the sign is checked; the exact figure would tie the test to how tokens are counted.
  EXPECT_GT(*r.cost_usd, 0.0);
  // Runs again with a model that has no price. The model was used, but the cost stays unknown; a 0
  // would wrongly mean that it was free.
  const auto unpriced = run_cleanup_step("see you then", std::vector{user_transform("mine", "Shout")}, {}, {}, std::nullopt,
                                         [&] { auto t = s; t.polish.model = "unpriced"; return t; }(), true, kStepClock, patterns,
                                         models.access());
  EXPECT_TRUE(unpriced.model_used);
  EXPECT_FALSE(unpriced.cost_usd);
}

// Whatever the error, the text comes back as it was and no name is listed as applied. Only a
// time-out is reported through its own flag.
TEST(RunCleanupStep, ModelFailuresKeepTheText) {
  transforms::rules::RulePatterns patterns;
  struct Row {
    const char* name;
    llm::LlmError error;
    bool timed_out;
  };
  const std::vector<Row> rows = {
      {"time-out", llm::LlmError::timeout(4000), true},
      {"network", llm::LlmError::network("refused"), false},
      {"missing key", llm::LlmError::missing_key("OpenAI"), false},
  };
  for (const Row& row : rows) {
    ScriptedModels models;
    // The single reply repeats, so a second attempt would meet the same error.
    models.script("ollama", {std::unexpected(row.error)});
    const auto r = run_cleanup_step("see you then", std::vector{user_transform("mine")}, {}, {}, std::nullopt, base_settings(), true, kStepClock, patterns,
                                    models.access());
    EXPECT_EQ(r.text, "see you then") << row.name;
    EXPECT_TRUE(r.applied.empty()) << row.name;
    EXPECT_FALSE(r.model_used) << row.name;
    EXPECT_FALSE(r.cost_usd) << row.name;
    EXPECT_EQ(r.timed_out, row.timed_out) << row.name;
  }
}

// The key is "good morning how are you". In the first row " doing" is left, which is trimmed to 5
// characters and sent alone. With only blanks left no request is made. If the key does not fit or
// the stretches belong to another transform, they are set aside and the whole text is sent.
TEST(RunCleanupStep, StretchesCleanedWhileSpeaking) {
  transforms::rules::RulePatterns patterns;
  // The id must equal that of the transform being run. The second answer starts with a small
  // letter on purpose: it follows a finished sentence, so the joined text has "How".
  const CleanedStretches ahead{"mine", {{"good morning", cleaned("Good morning.")}, {"how are you", cleaned("how are you?")}}};
  struct Row {
    const char* name;
    std::string text;
    std::optional<CleanedStretches> ahead;
    std::vector<std::string> sent;  // the transcripts the model was sent
    std::string out;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"only the rest is polished", "good morning how are you doing", ahead, {"<transcript>\ndoing\n</transcript>"},
       "Good morning. How are you? DOING", "cleanup: 2 stretch(es) cleaned while speaking, 5 chars left after the key"},
      {"nothing left after the key", "good morning how are you  ", ahead, {}, "Good morning. How are you?",
       "cleanup: 2 stretch(es) cleaned while speaking, 0 chars left after the key"},
      {"no word boundary after the key", "good morning how are youth", ahead,
       {"<transcript>\ngood morning how are youth\n</transcript>"}, "GOOD MORNING HOW ARE YOUTH", ""},
      {"cleaned for another transform", "good morning how are you doing",
       CleanedStretches{"other", ahead.stretches}, {"<transcript>\ngood morning how are you doing\n</transcript>"},
       "GOOD MORNING HOW ARE YOU DOING", ""},
  };
  for (const Row& row : rows) {
    core::log::Capture logs;
    ScriptedModels models;
    auto script = models.script("ollama");
    // The model shouts back whatever it was sent inside the wrapper.
    std::vector<llm::LlmResult<std::string>> replies;
    for (const auto& sent : row.sent) {
      // Cuts off the 13 characters of the opening tag with its line break and the 14 of the
      // closing one. For "doing" the wrapped text has 32, which leaves 5.
      std::string inner = sent.substr(13, sent.size() - 13 - 14);
      // The cast to unsigned char is needed because toupper is undefined for negative values other
      // than EOF.
      for (auto& c : inner) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      replies.emplace_back(inner);
    }
    // Set before the run. In the row that sends nothing the list is empty, and a request made by
    // mistake would show up in the comparison of sent texts.
    script->replies = replies;
    const auto r = run_cleanup_step(row.text, std::vector{user_transform("mine")}, {}, {}, row.ahead, base_settings(), true, kStepClock, patterns,
                                    models.access());
    std::vector<std::string> sent;
    for (const auto& req : script->requests()) sent.push_back(req.user);
    EXPECT_EQ(sent, row.sent) << row.name;
    EXPECT_EQ(r.text, row.out) << row.name;
    // The name appears once, although the stretches and the rest were polished in separate calls.
    EXPECT_EQ(r.applied, std::vector<std::string>{"Mine"}) << row.name;
    if (!row.line.empty()) {
      EXPECT_TRUE(logs.contains(Level::Info, row.line)) << row.name;
    }
  }
}

// The stretches cover the whole text in each row, so the result rests on their outcomes alone.
// Costs add up, 0.25 + 0.5 = 0.75, but one unknown cost makes the sum unknown. If every stretch
// was kept, the transform does not count as applied.
TEST(RunCleanupStep, StretchOutcomesDecideCostTimeAndUse) {
  transforms::rules::RulePatterns patterns;
  struct Row {
    const char* name;
    std::vector<CleanedStretch> stretches;
    std::string text;
    bool applied;
    std::optional<double> cost;
    bool timed_out;
  };
  const std::vector<Row> rows = {
      {"costs add up", {{"good morning", cleaned("Good morning.", 0.25)}, {"all", cleaned("All.", 0.5)}},
       "good morning all", true, 0.75, false},
      {"one missing cost leaves none", {{"good morning", cleaned("Good morning.", 0.25)}, {"all", cleaned("All.", std::nullopt)}},
       "good morning all", true, std::nullopt, false},
      {"every stretch kept: not applied",
       {{"good morning", cleaned("good morning", std::nullopt, true)}, {"all", cleaned("all", std::nullopt, true)}},
       "good morning all", false, std::nullopt, false},
      {"a stretch that timed out", {{"good morning", PolishOutcome{std::nullopt, "good morning", 1, 1, true, true}}},
       "good morning", false, std::nullopt, true},
  };
  for (const Row& row : rows) {
    ScriptedModels models;
    auto script = models.script("ollama");
    const auto r = run_cleanup_step(row.text, std::vector{user_transform("mine")}, {}, {}, CleanedStretches{"mine", row.stretches},
                                    base_settings(), true, kStepClock, patterns, models.access());
    EXPECT_TRUE(script->requests().empty()) << row.name;
    EXPECT_EQ(r.model_used, row.applied) << row.name;
    // Exact comparison works because 0.25, 0.5 and their sum have exact binary forms.
    EXPECT_EQ(r.cost_usd, row.cost) << row.name;
    EXPECT_EQ(r.timed_out, row.timed_out) << row.name;
    EXPECT_EQ(r.model_ms, 0u) << row.name;  // the stretches' own times were spent while speaking
  }
}

// The time-out of the first transform stays on record although the second one succeeds, so a
// caller can see a time-out and a used model in the same result.
TEST(RunCleanupStep, OneTimedOutCallIsReported) {
  transforms::rules::RulePatterns patterns;
  ScriptedModels models;
  // Used in turn: A gets the time-out and B gets "Fine.". If A asked again after its time-out, it
  // would take B's reply and appear in the applied list.
  models.script("ollama", {std::unexpected(llm::LlmError::timeout(5)), std::string("Fine.")});
  const auto r = run_cleanup_step("fine", std::vector{user_transform("a", "A"), user_transform("b", "B")}, {}, {}, std::nullopt,
                                  base_settings(), true, kStepClock, patterns, models.access());
  EXPECT_EQ(r.applied, std::vector<std::string>{"B"});
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.model_used);
}

}  // namespace
}  // namespace vorbellix::pipeline::polish
