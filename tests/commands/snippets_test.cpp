// The snippet and transform commands with their JSON arguments: validation order, trigger and
// shortcut conflicts, the built-in mark, reset, auto- and also-apply, and the rule preview.
#include "commands/snippets.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/json.hpp"
#include "pipeline/transforms/catalog.hpp"
#include "settings/settings.hpp"

namespace vorbellix::commands::snippet_commands {
namespace {

using core::json::Json;

class SnippetCommands : public ::testing::Test {
 protected:
  // Builds new Services for each call but always around the same tree_, so what one command stores
  // is there for the next one in the same test. Saves are only counted and shortcut changes only
  // written down, so nothing reaches a disk or the system.
  platform::PageAnswer run(Body command, Json args = Json::object()) {
    Services svc{settings::RunningSettings{tree_, [this](const settings::Settings&) { ++saves_; }},
                 [this](const hotkey::HotkeyAction& action, const std::optional<std::string>& combo) {
                   // One entry per call: the action's debug text, then a space and the combination
                   // as it was given, or " none" when there is no combination.
                   shortcuts_.push_back(action.debug() + (combo ? " " + *combo : " none"));
                 },
                 patterns_};
    return command(svc, args);
  }
  // A snapshot is independent of later commands, so a test can take one before a call and compare
  // it with another taken after.
  settings::Settings held() { return settings::settings_snapshot(tree_); }
  // A refusal is the error side of PageAnswer. Wrapping the expected text the same way lets a test
  // compare the whole answer, so an accepted command also fails the comparison.
  static platform::PageAnswer message(std::string m) { return std::unexpected(std::move(m)); }
  // The outer "snippet" key is the argument name that save_snippet reads. Without a hotkey
  // argument the member is still present, as null, which means no shortcut.
  static Json snippet(std::string id, std::string trigger, std::string body, Json hotkey = nullptr) {
    return {{"snippet", {{"id", id}, {"trigger", trigger}, {"body", body}, {"hotkey", hotkey}}}};
  }

  // Each test gets a fixture of its own and so starts from the default settings. The tests lean on
  // what those hold: no snippets, the built-in transforms, and "clean" as the transform applied
  // automatically.
  core::Guarded<settings::Settings> tree_{"settings", settings::default_settings()};
  pipeline::transforms::rules::RulePatterns patterns_;
  int saves_ = 0;
  std::vector<std::string> shortcuts_;
};

TEST_F(SnippetCommands, SavingSnippets) {
  // The trigger is stored with its outer spaces and the shortcut is handed on as typed,
  // "Ctrl+Opt+S". Both matter below: a refusal quotes the trigger with its spaces, and the
  // conflict check has to see "ctrl+alt+s" as the same combination.
  ASSERT_TRUE(run(save_snippet, snippet("sig", " Signature ", "Best, Ann", "Ctrl+Opt+S")));
  ASSERT_TRUE(run(save_snippet, snippet("fr", "écrire", "Bonjour")));
  // A snippet without a shortcut also causes a call, with none, so that saving over an entry that
  // once had a shortcut clears the old binding.
  EXPECT_EQ(shortcuts_, (std::vector<std::string>{"Snippet(\"sig\") Ctrl+Opt+S", "Snippet(\"fr\") none"}));
  EXPECT_EQ(saves_, 2);
  struct Row {
    const char* name;
    Json args;
    std::optional<std::string> refusal;
  };
  // The rows run in order on one tree, with "sig" and "fr" already stored. The rows with id "x"
  // are all refused, so they add nothing. The accepted rows change what later rows meet: after
  // "its own unchanged shortcut again" the trigger is stored as "Signature", without the spaces.
  const Row rows[] = {
      {"a blank trigger", snippet("x", "  ", "body"), "a snippet needs a trigger phrase"},
      {"a blank body, checked after the trigger", snippet("x", "hi", "\n "), "a snippet needs something to expand into"},
      {"a trigger differing in ASCII case and spaces", snippet("x", "signature  ", "other"),
       "\" Signature \" is already a trigger"},
      {"the shortcut check comes before the trigger check", snippet("x", "signature", "other", "K"),
       "a shortcut needs at least one modifier, such as Alt or Ctrl — a bare key would fire while you type"},
      {"another snippet's shortcut", snippet("x", "new", "other", "ctrl+alt+s"),
       "Ctrl+Alt+S is already used by another Vorbellix shortcut"},
      {"a reserved combination", snippet("x", "new", "other", "Ctrl+Q"), "Ctrl+Q is reserved — applications use this to quit"},
      {"a non-ASCII letter in another case is a different trigger", snippet("fr2", "Écrire", "Hello"), std::nullopt},
      {"its own unchanged shortcut again", snippet("sig", "Signature", "Cheers, Ann", "Ctrl+Opt+S"), std::nullopt},
      {"a blank shortcut is stored and unbinds", snippet("sig", "Signature", "Cheers, Ann", " "), std::nullopt},
      {"missing body", {{"snippet", {{"id", "x"}, {"trigger", "t"}}}},
       "invalid args `snippet` for command `save_snippet`: missing field `body`"},
  };
  for (const Row& r : rows) {
    const auto before = held();
    const auto answer = run(save_snippet, r.args);
    if (r.refusal) {
      EXPECT_EQ(answer, message(*r.refusal)) << r.name;
      // The whole settings are compared, not just the snippets, so a refused command may not leave
      // a partial change anywhere.
      EXPECT_EQ(held(), before) << r.name;
    } else {
      EXPECT_TRUE(answer) << r.name << ": " << answer.error();
    }
  }
  const auto items = held().snippets.items;
  // The three are "sig", "fr" and "fr2". The last one fits beside "fr" because the trigger
  // comparison ignores case for ASCII letters only, so "Écrire" and "écrire" count as two
  // triggers.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (settings::Snippet{"sig", "Signature", "Cheers, Ann", std::string(" ")})) << "replaced in place";
  EXPECT_EQ(items[2].id, "fr2");
  // The text ends in two spaces: one is the separator added by the recorder, the other is the
  // blank shortcut itself. The missing-body row came later but failed while its arguments were
  // read, before any shortcut call.
  EXPECT_EQ(shortcuts_.back(), "Snippet(\"sig\")  ");

  shortcuts_.clear();
  // The unknown id also produces an unbinding call, as the first recorded entry below shows.
  // Deletion does not depend on finding the snippet first.
  ASSERT_TRUE(run(delete_snippet, {{"id", "nope"}})) << "deleting an unknown id still saves";
  ASSERT_TRUE(run(delete_snippet, {{"id", "fr"}}));
  EXPECT_EQ(held().snippets.items.size(), 2u);
  EXPECT_EQ(shortcuts_, (std::vector<std::string>{"Snippet(\"nope\") none", "Snippet(\"fr\") none"}));
  ASSERT_TRUE(run(set_snippets_enabled, {{"enabled", false}}));
  EXPECT_FALSE(held().snippets.enabled);
}

TEST_F(SnippetCommands, ImportingSnippetsReplacesTheListAndRebindsShortcuts) {
  ASSERT_TRUE(run(save_snippet, snippet("a", "alpha", "A", "Ctrl+Opt+A")));
  ASSERT_TRUE(run(save_snippet, snippet("b", "beta", "B", "Ctrl+Opt+B")));
  shortcuts_.clear();
  // The triggers " beta " and "beta" would clash if they were saved one by one, because
  // save_snippet ignores outer spaces. Import takes them both. The second entry has no hotkey
  // member at all, which reads as no shortcut.
  const Json list = Json::array({{{"id", "b"}, {"trigger", " beta "}, {"body", "B2"}, {"hotkey", "Ctrl+Opt+X"}},
                                 {{"id", "c"}, {"trigger", "beta"}, {"body", "C"}}});
  const auto answer = run(import_snippets, {{"snippets", list}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(Json::parse(answer->text)["snippets"]["items"][0]["trigger"], " beta ") << "stored unchanged, not checked";
  // "a" is missing from the new list, so its binding is cleared first. Then each imported snippet
  // is bound in list order. "b" goes from Ctrl+Opt+B to Ctrl+Opt+X in a single call, without being
  // unbound in between.
  EXPECT_EQ(shortcuts_, (std::vector<std::string>{"Snippet(\"a\") none", "Snippet(\"b\") Ctrl+Opt+X", "Snippet(\"c\") none"}));
  // An empty list is a valid import and leaves no snippets. It is not treated as a missing
  // argument.
  ASSERT_TRUE(run(import_snippets, {{"snippets", Json::array()}}));
  EXPECT_TRUE(held().snippets.items.empty());
  // The entry lacks both trigger and body. The answer names only the trigger, the first field
  // found missing.
  EXPECT_EQ(run(import_snippets, {{"snippets", Json::array({{{"id", "x"}}})}}),
            message("invalid args `snippets` for command `import_snippets`: missing field `trigger`"));
}

// Builds the argument of save_transform. Members of extra are merged last and win over those set
// here. With no "kind" in extra the transform is read as an ai one, which is why the prompt rows
// below do not name a kind.
Json transform(std::string id, std::string name, std::string system, Json extra = Json::object()) {
  Json t = {{"id", id}, {"name", name}, {"description", "d"}, {"system", system}};
  t.update(extra);
  return {{"transform", t}};
}

TEST_F(SnippetCommands, SavingTransformsChecksInOrder) {
  // This step has no "regex" member and so counts as plain text, where an empty find is refused.
  // The last row of the table sends the same step with regex set to true, and that one is
  // accepted.
  const Json replace_empty = Json::array({{{"op", "replace"}, {"find", ""}, {"with", "x"}}});
  struct Row {
    const char* name;
    Json args;
    std::optional<std::string> refusal;
  };
  // The kind decides what is checked after id and name: a rules transform needs valid steps and
  // may have an empty prompt, an ai transform needs a prompt and its steps are passed over. The ai
  // row shows this by carrying a bad step and still getting as far as the shortcut check. Opt+1 is
  // taken in the default settings, and the refusal spells it Alt+1.
  const Row rows[] = {
      {"a blank id", transform(" ", "n", "p"), "a transform needs an id"},
      {"a blank name", transform("t", " ", "p"), "a transform needs a name"},
      {"a rules transform without steps", transform("t", "n", "", {{"kind", "rules"}}),
       "a rules transform needs at least one step"},
      {"an empty find in a plain replace step", transform("t", "n", "", {{"kind", "rules"}, {"steps", replace_empty}}),
       "step 1 has nothing to find"},
      {"an empty split text in step 2",
       transform("t", "n", "", {{"kind", "rules"},
                                {"steps", Json::array({{{"op", "trim"}}, {{"op", "lines"}, {"mode", {{"split_on", ""}}}}})}}),
       "step 2 has nothing to split on"},
      {"an ai transform without a prompt", transform("t", "n", "  "), "a transform needs a prompt"},
      {"an ai transform's steps are not checked, its shortcut is",
       transform("t", "n", "p", {{"steps", replace_empty}, {"hotkey", "Opt+1"}}),
       "Alt+1 is already used by another Vorbellix shortcut"},
      {"an empty pattern compiles",
       transform("t", "n", "", {{"kind", "rules"},
                                {"steps", Json::array({{{"op", "replace"}, {"find", ""}, {"with", "x"}, {"regex", true}}})}}),
       std::nullopt},
  };
  for (const Row& r : rows) {
    const auto before = held();
    const auto answer = run(save_transform, r.args);
    if (r.refusal) {
      EXPECT_EQ(answer, message(*r.refusal)) << r.name;
      EXPECT_EQ(held(), before) << r.name;
    } else {
      EXPECT_TRUE(answer) << r.name << ": " << answer.error();
    }
  }
  // The group in "(a" is never closed, so the pattern cannot compile. Only the start of the
  // message is compared, because the rest describes the pattern error in detail.
  const auto bad_pattern = run(save_transform, transform("t", "n", "", {{"kind", "rules"},
                                                                        {"steps", Json::array({{{"op", "replace"},
                                                                                                 {"find", "(a"},
                                                                                                 {"with", "x"},
                                                                                                 {"regex", true}}})}}));
  ASSERT_FALSE(bad_pattern);
  EXPECT_TRUE(bad_pattern.error().starts_with("step 1 is not a valid pattern: ")) << bad_pattern.error();
}

TEST_F(SnippetCommands, TheBuiltInMarkFollowsTheContent) {
  const auto builtins = pipeline::transforms::builtin_transforms();
  ASSERT_EQ(builtins.size(), 9u);
  // Going through text gives a Json value whose members can be changed one at a time and sent back
  // as a command argument.
  auto as_json = [](const settings::Transform& t) { return Json::parse(settings::write_json(t).dump()); };
  Json clean = as_json(builtins[0]);
  clean["builtin"] = false;
  clean["hotkey"] = "Opt+1";
  ASSERT_TRUE(run(save_transform, {{"transform", clean}}));
  EXPECT_TRUE(held().transforms.items[0].builtin) << "an unchanged built-in stays built-in, whatever the argument says";
  // The name is now the only content that differs from the shipped transform, and that is enough
  // to lose the mark. The mark is worked out from the content on each save, so restoring the old
  // name would bring it back.
  clean["name"] = "Tidy";
  ASSERT_TRUE(run(save_transform, {{"transform", clean}}));
  EXPECT_FALSE(held().transforms.items[0].builtin);
  EXPECT_EQ(held().transforms.items.size(), 9u) << "replaced in place";

  ASSERT_TRUE(run(save_transform, transform("mine", "Mine", "p", {{"hotkey", "Ctrl+Opt+M"}})));
  // The id matches the shipped "code", so this overwrites that entry instead of adding one. Only
  // "mine" makes the list longer, from 9 to 10.
  ASSERT_TRUE(run(save_transform, transform("code", "My code", "p")));  // reuses a built-in id
  ASSERT_TRUE(run(set_also_apply, {{"transformId", "mine"}, {"enabled", true}}));
  ASSERT_TRUE(run(set_auto_apply, {{"transformId", "mine"}}));
  // Cleared here so that the ten entries counted below come from the reset alone.
  shortcuts_.clear();
  ASSERT_TRUE(run(reset_transforms));
  const auto items = held().transforms.items;
  // The reset puts the shipped versions back over "clean" and "code", which were both edited
  // above, and keeps "mine" behind them: 9 + 1 = 10. The edited versions are not kept as extra
  // entries.
  ASSERT_EQ(items.size(), 10u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(items[i], builtins[i]) << i;
  EXPECT_EQ(items[9].id, "mine");
  EXPECT_EQ(held().transforms.auto_apply, "mine") << "auto_apply is not touched";
  // One call for each transform in the list, whether or not it has a shortcut. The first and last
  // entries follow the list order.
  EXPECT_EQ(shortcuts_.size(), 10u);
  EXPECT_EQ(shortcuts_[0], "Transform(\"clean\") Opt+1");
  EXPECT_EQ(shortcuts_[9], "Transform(\"mine\") Ctrl+Opt+M");

  ASSERT_TRUE(run(delete_transform, {{"id", "mine"}}));
  // Deleting a transform also removes the references to it, so neither setting can name an id that
  // is gone. The automatic choice becomes empty and does not fall back to the default "clean".
  EXPECT_EQ(held().transforms.auto_apply, std::nullopt);
  EXPECT_TRUE(held().transforms.also_apply.empty());
  EXPECT_EQ(shortcuts_.back(), "Transform(\"mine\") none");
  const auto listed = run(list_transforms);
  ASSERT_TRUE(listed);
  // The answer is compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(listed->text, settings::write_json(held().transforms.items).dump());
}

TEST_F(SnippetCommands, AutoAndAlsoApply) {
  struct Row {
    const char* name;
    Body command;
    Json args;
    std::optional<std::string> refusal;
    std::optional<std::string> auto_apply;
    std::vector<std::string> also_apply;
  };
  // The last two columns give the state after the row, and the rows build on each other. "clean"
  // in the first row is the default that the refusal left alone. Once null has cleared the
  // automatic choice it stays empty to the end. The also-apply list goes from code to code,
  // casual, then to casual, code, and back to code.
  const Row rows[] = {
      {"an unknown id is refused", set_auto_apply, {{"transformId", "nope"}}, "unknown transform nope", "clean", {}},
      {"a stored id", set_auto_apply, {{"transformId", "code"}}, std::nullopt, "code", {}},
      {"null clears it", set_auto_apply, {{"transformId", nullptr}}, std::nullopt, std::nullopt, {}},
      {"also-apply appends", set_also_apply, {{"transformId", "code"}, {"enabled", true}}, std::nullopt, std::nullopt, {"code"}},
      {"another one", set_also_apply, {{"transformId", "casual"}, {"enabled", true}}, std::nullopt, std::nullopt,
       {"code", "casual"}},
      {"enabling again moves it to the end", set_also_apply, {{"transformId", "code"}, {"enabled", true}}, std::nullopt,
       std::nullopt, {"casual", "code"}},
      {"disabling removes it", set_also_apply, {{"transformId", "casual"}, {"enabled", false}}, std::nullopt,
       std::nullopt, {"code"}},
      {"an unknown id for also-apply", set_also_apply, {{"transformId", "x"}, {"enabled", true}}, "unknown transform x",
       std::nullopt, {"code"}},
  };
  for (const Row& r : rows) {
    const auto answer = run(r.command, r.args);
    if (r.refusal) EXPECT_EQ(answer, message(*r.refusal)) << r.name;
    else EXPECT_TRUE(answer) << r.name;
    // Checked for refused rows too, where the expected values are those of the row before.
    EXPECT_EQ(held().transforms.auto_apply, r.auto_apply) << r.name;
    EXPECT_EQ(held().transforms.also_apply, r.also_apply) << r.name;
  }
}

TEST_F(SnippetCommands, PreviewRules) {
  struct Row {
    const char* name;
    Json args;
    platform::PageAnswer answer;
  };
  // In the first row "teh end" becomes "the end" and then "THE END"; in the other order the
  // replacement would find no lower-case "teh". The answer is JSON text, so the quotes are part of
  // it.
  const Row rows[] = {
      {"steps run in order",
       {{"steps", Json::array({{{"op", "replace"}, {"find", "teh"}, {"with", "the"}}, {{"op", "case"}, {"mode", "upper"}}})},
        {"text", "teh end"}},
       platform::JsonText{R"("THE END")"}},
      {"an empty find is refused before anything runs",
       {{"steps", Json::array({{{"op", "replace"}, {"find", ""}, {"with", "x"}}})}, {"text", "abc"}},
       message("step 1 has nothing to find")},
      {"no text", {{"steps", Json::array()}}, message("invalid args `text` for command `preview_rules`: command preview_rules "
                                                      "missing required key text")},
  };
  for (const Row& r : rows) EXPECT_EQ(run(preview_rules, r.args), r.answer) << r.name;
}

TEST(StepComparison, ComparesTheFieldsThatMakeAStep) {
  using settings::LinesMode;
  using settings::Step;
  // Two splits that differ only in the text they split on. The text matters for this mode and must
  // make the steps unequal.
  const Step split_a{Step::Lines{LinesMode{LinesMode::Kind::SplitOn, ";"}}};
  const Step split_b{Step::Lines{LinesMode{LinesMode::Kind::SplitOn, ","}}};
  // A split text left behind on a mode that does not split carries no meaning.
  const Step bullets_leftover{Step::Lines{LinesMode{LinesMode::Kind::Bullets, ";"}}};
  const Step bullets{Step::Lines{LinesMode{LinesMode::Kind::Bullets, ""}}};
  // The third member makes the find text a pattern and the fourth makes the match ignore case. Two
  // rows below turn on one of them each, so that a comparison which skipped either flag would
  // fail.
  const Step replace{Step::Replace{"a", "b", false, false}};
  struct Row {
    const char* name;
    std::vector<Step> a, b;
    bool equal;
  };
  // Lists are compared position by position and must have the same length. One replace against two
  // identical ones is unequal although no step differs.
  const Row rows[] = {
      {"two empty lists", {}, {}, true},
      {"the same split text", {split_a}, {split_a}, true},
      {"another split text", {split_a}, {split_b}, false},
      {"a leftover split text on bullets", {bullets_leftover}, {bullets}, true},
      {"a replace that turns case-insensitive", {replace}, {Step{Step::Replace{"a", "b", false, true}}}, false},
      {"a replace that turns into a pattern", {replace}, {Step{Step::Replace{"a", "b", true, false}}}, false},
      {"another kind of step", {Step{Step::Trim{}}}, {bullets}, false},
      {"two trims", {Step{Step::Trim{}}}, {Step{Step::Trim{}}}, true},
      {"the first difference decides", {replace, split_a}, {replace, split_b}, false},
      {"another length", {replace}, {replace, replace}, false},
  };
  for (const Row& r : rows) EXPECT_EQ(steps_equal(r.a, r.b), r.equal) << r.name;
}

TEST(StepComparison, ABuiltInStaysUnchangedThroughItsShortcutAndModelOnly) {
  const auto builtins = pipeline::transforms::builtin_transforms();
  struct Row {
    const char* name;
    std::function<void(settings::Transform&)> edit;
    bool unchanged;
  };
  // The shortcut, the model and the mark itself are left out of the comparison, so a user can
  // choose those and still have a built-in transform. Name, prompt, steps and kind count. With the
  // id "mine" there is no shipped transform left to compare with.
  const Row rows[] = {
      {"as shipped", [](settings::Transform&) {}, true},
      {"a shortcut added", [](settings::Transform& t) { t.hotkey = "Ctrl+Alt+1"; }, true},
      {"a model chosen", [](settings::Transform& t) { t.model = settings::ModelPair{"groq", "llama"}; }, true},
      {"the built-in mark dropped", [](settings::Transform& t) { t.builtin = false; }, true},
      {"renamed", [](settings::Transform& t) { t.name += "!"; }, false},
      {"a new prompt", [](settings::Transform& t) { t.system += " Be brief."; }, false},
      {"a step added", [](settings::Transform& t) { t.steps.push_back({settings::Step::Trim{}}); }, false},
      {"another kind", [](settings::Transform& t) { t.kind = settings::TransformKind::Rules; }, false},
      {"another id", [](settings::Transform& t) { t.id = "mine"; }, false},
  };
  for (const Row& r : rows) {
    // Each row edits its own copy. With a shared one, the edits of earlier rows would add up and
    // the later rows would prove nothing.
    settings::Transform t = builtins.at(0);
    r.edit(t);
    EXPECT_EQ(is_unchanged_builtin(t), r.unchanged) << r.name;
  }
}

TEST_F(SnippetCommands, StepChecksStopAtTheFirstProblem) {
  using settings::Step;
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::string> problem;
  };
  // Steps are numbered from 1 in the messages. Valid steps before the bad one still count: in the
  // first row the pattern passes and the empty find after it is reported as step 2. A wrap with
  // two empty texts is not a problem.
  const Row rows[] = {
      {"a valid pattern, then an empty find",
       {Step{Step::Replace{"t[eh]+", "the", true, false}}, Step{Step::Replace{"", "x", false, false}}},
       "step 2 has nothing to find"},
      {"an empty pattern compiles", {Step{Step::Replace{"", "x", true, false}}}, std::nullopt},
      {"a split on nothing",
       {Step{Step::Trim{}}, Step{Step::Lines{settings::LinesMode{settings::LinesMode::Kind::SplitOn, ""}}}},
       "step 2 has nothing to split on"},
      {"case, wrap and trim always pass",
       {Step{Step::Case{settings::CaseMode::Lower}}, Step{Step::Wrap{"", ""}}, Step{Step::Trim{}}}, std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(validate_steps(r.steps), r.problem) << r.name;
  // Kept out of the table because only the start of this message is fixed, while the rows compare
  // whole texts.
  const auto bad = validate_steps({Step{Step::Replace{"(", "x", true, true}}});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->starts_with("step 1 is not a valid pattern: ")) << *bad;
}

TEST_F(SnippetCommands, SnippetsReadFromObjectsAndArrays) {
  struct Row {
    const char* name;
    Json value;
    std::expected<settings::Snippet, std::string> want;
  };
  // In an array the position gives the meaning: id, trigger, body, then an optional shortcut. A
  // fifth item is an error, although unknown members of an object are ignored. Null and a missing
  // fourth item both mean no shortcut.
  const Row rows[] = {
      {"three texts give no shortcut", Json::array({"s1", "brb", "be right back"}),
       settings::Snippet{"s1", "brb", "be right back", std::nullopt}},
      {"a fourth text is the shortcut", Json::array({"s1", "brb", "b", "Ctrl+B"}), settings::Snippet{"s1", "brb", "b", "Ctrl+B"}},
      {"a fourth null is none", Json::array({"s1", "brb", "b", nullptr}), settings::Snippet{"s1", "brb", "b", std::nullopt}},
      {"five items", Json::array({"s1", "brb", "b", nullptr, "x"}),
       std::unexpected("invalid length 5, expected fewer elements in array")},
      {"a fourth number", Json::array({"s1", "brb", "b", 4}), std::unexpected("invalid type: integer `4`, expected a string")},
      {"an object ignores other members",
       Json{{"id", "s1"}, {"trigger", "brb"}, {"body", "b"}, {"color", "red"}, {"hotkey", nullptr}},
       settings::Snippet{"s1", "brb", "b", std::nullopt}},
      {"an object without a body", Json{{"id", "s1"}, {"trigger", "brb"}}, std::unexpected("missing field `body`")},
      {"a text", "brb", std::unexpected("invalid type: string \"brb\", expected struct Snippet")},
  };
  for (const Row& r : rows) {
    const auto got = settings::read_snippet(r.value);
    if (r.want) {
      // Compares the result with the value directly. If reading failed, this reports a mismatch
      // and never unwraps an error.
      EXPECT_EQ(got, *r.want) << r.name;
    } else {
      // Has to stop the test, because the next line reads the error, which exists only when
      // reading failed.
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().message(), r.want.error()) << r.name;
    }
  }
}

}  // namespace
}  // namespace vorbellix::commands::snippet_commands
